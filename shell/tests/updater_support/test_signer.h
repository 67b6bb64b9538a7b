#pragma once
// Test key pairs and signatures made by Debian's minisign tool, and small update archives
// (gzip-compressed tar) made in memory, for the updater's tests.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pavrin::testing {

// A minisign key pair of its own in a fresh folder under `dir`, without a password.
class TestSigner {
 public:
  explicit TestSigner(const std::filesystem::path& dir);

  // The public-key file's text, and its base64 (the form of the updater's `pubkey`).
  [[nodiscard]] const std::string& public_key_file() const { return public_key_; }
  [[nodiscard]] std::string pubkey_setting() const;

  // The signature file's text; `legacy` signs the data itself ("Ed") instead of its hash.
  [[nodiscard]] std::string sign(std::string_view data, std::string_view trusted_comment,
                                 bool legacy = false) const;

 private:
  std::filesystem::path dir_;
  std::string public_key_;
};

[[nodiscard]] std::string base64(std::string_view bytes);

struct ArchiveEntry {
  enum class Kind { kFile, kDir, kSymlink, kHardlink, kFifo };
  std::string path;
  Kind kind = Kind::kFile;
  std::string data;  // file contents, or the link target
  int mode = 0644;
};

// A gzip-compressed pax tar of the entries, in the given order.
[[nodiscard]] std::string make_tar_gz(const std::vector<ArchiveEntry>& entries);

// A bundle's Contents/Info.plist (XML) naming `version` as CFBundleShortVersionString.
[[nodiscard]] std::string info_plist(std::string_view version);

// A small bundle "Pavrin.app" whose Contents/MacOS/pavrin is a shell script printing
// `version`, its Info.plist, and a marker file holding the version.
[[nodiscard]] std::vector<ArchiveEntry> bundle_entries(std::string_view version,
                                                       std::string_view top = "Pavrin.app");

}  // namespace pavrin::testing
