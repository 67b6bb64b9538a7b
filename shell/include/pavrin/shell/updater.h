#pragma once
// The shell's self-updater: asks the update endpoint for the latest release, downloads its
// archive, verifies the archive's minisign signature with the configured public key and
// replaces the application bundle. It holds no HTTP client of its own: the application hands
// it a transport. Every operation blocks the calling thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "pavrin/result.h"
#include "pavrin/shell/bundle_install.h"
#include "pavrin/shell/minisign.h"
#include "pavrin/shell/release.h"
#include "pavrin/shell/version.h"

namespace pavrin::shell {

// The updater's refusal when no endpoint was given.
inline constexpr std::string_view kNoEndpoints = "Updater does not have any endpoints set.";

struct HttpHead {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case

  [[nodiscard]] const std::string* find(std::string_view lower_name) const;
};

// One GET at a time, on the caller's thread.
class UpdateTransport {
 public:
  virtual ~UpdateTransport() = default;
  // Calls `on_head` once the final answer's status and headers are in, then `on_chunk` per
  // piece of the body; either returning false stops the transfer. The error is the
  // transfer's own description (a stop through a callback may also end in one).
  virtual Result<void> get(const std::string& url,
                           const std::function<bool(const HttpHead&)>& on_head,
                           const std::function<bool(std::string_view)>& on_chunk) = 0;
};

// The "Content-Length" value when it is an unsigned decimal number with an optional leading
// "+" and nothing else; none otherwise.
[[nodiscard]] std::optional<std::uint64_t> content_length_of(const HttpHead& head);

// Per received chunk: its length and the archive's size when the answer gave it.
using ChunkProgress = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;

struct UpdaterLimits {
  std::size_t max_document_bytes = 1024 * 1024;
  std::size_t max_archive_bytes = 512 * 1024 * 1024;
  // What one archive may unpack to.
  std::uint64_t max_unpacked_bytes = std::uint64_t{1} << 30;
  std::size_t max_unpacked_entries = 65536;
  // How long an installation waits for the lock on the bundle's folder.
  std::chrono::milliseconds bundle_lock_wait{30'000};
};

class Updater {
 public:
  // None when the endpoint offers nothing newer than the running version.
  [[nodiscard]] Result<std::optional<Release>> check();
  // The archive's bytes, once its signature has been verified.
  [[nodiscard]] Result<std::string> download(const Release& release, const ChunkProgress& on_chunk);
  // Replaces the application bundle with the archive's (a gzip-compressed tar holding one
  // folder, the new bundle) once that is a bundle of `release`'s version, newer than this one.
  [[nodiscard]] Result<void> install(const Release& release, std::string_view archive);

  [[nodiscard]] const Version& current_version() const { return current_; }

 private:
  friend class UpdaterBuilder;
  Updater() = default;

  std::vector<std::string> endpoints_;
  MinisignPublicKey key_;
  Version current_;
  std::string current_text_;
  std::string target_;
  std::filesystem::path bundle_;
  UpdateSite site_;
  UpdaterLimits limits_;
  std::shared_ptr<UpdateTransport> transport_;
};

class UpdaterBuilder {
 public:
  // From the configuration's "updater" object ("endpoints", "pubkey") and the running version.
  [[nodiscard]] static Result<UpdaterBuilder> from_settings(const nlohmann::json& updater,
                                                            std::string current_version);

  // Replaces the endpoint list; every endpoint must be an https URL.
  [[nodiscard]] Result<void> endpoints(std::vector<std::string> urls);
  UpdaterBuilder& transport(std::shared_ptr<UpdateTransport> t);
  // The bundle that `install` replaces; none: installing fails.
  UpdaterBuilder& bundle(std::filesystem::path path);
  // The application's identifier, lock and journal (BundleChecks).
  UpdaterBuilder& site(UpdateSite s);
  UpdaterBuilder& target(std::string platform);
  UpdaterBuilder& limits(UpdaterLimits l);

  [[nodiscard]] Result<Updater> build() const;

 private:
  UpdaterBuilder() = default;
  std::vector<std::string> endpoints_;
  std::string pubkey_;
  std::string current_version_;
  std::string target_;
  std::filesystem::path bundle_;
  UpdateSite site_;
  UpdaterLimits limits_;
  std::shared_ptr<UpdateTransport> transport_;
};

}  // namespace pavrin::shell
