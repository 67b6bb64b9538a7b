#pragma once
// Replaces an application bundle with the one in an update archive: the archive is unpacked
// into a folder beside the bundle, checked to be a bundle of the expected version, then the
// new bundle takes the old one's place in one rename; the old bundle is removed only after
// that succeeded.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "pavrin/result.h"

namespace pavrin::shell {

// What the unpacked bundle must be before it takes the old one's place.
struct BundleChecks {
  std::string version;          // the release's; Info.plist's CFBundleShortVersionString equals it
  std::string running_version;  // and is newer than this
  std::uint64_t max_unpacked_bytes = std::uint64_t{1} << 30;
  std::size_t max_entries = 65536;
  // How long to wait for another installation or recovery in the bundle's folder, or for
  // whoever else holds its lock.
  std::chrono::milliseconds lock_wait{30'000};
  // A file outside the bundle's folder that names the bundle while no bundle is at its path
  // (the swap without the exchange rename); empty: none. For recover_journal.
  std::filesystem::path swap_journal{};
};

// The two renames of the swap; empty: the system's. Each gives 0 or the error number. Tests
// put their own in to play a system without the exchange, or a kill between the renames.
struct SwapCalls {
  std::function<int(const std::filesystem::path&, const std::filesystem::path&)> exchange;
  std::function<int(const std::filesystem::path&, const std::filesystem::path&)> rename;
};

// `archive`: a gzip-compressed tar whose entries all lie in one top folder (the bundle).
[[nodiscard]] Result<void> install_bundle(std::string_view archive,
                                          const std::filesystem::path& bundle,
                                          const BundleChecks& checks, const SwapCalls& calls = {});

// Swaps two existing paths in one step where the system can; otherwise moves `to` aside,
// moves `from` in and puts `to` back when that fails. Meanwhile a record beside `to` names
// the moved-aside copy, for recover_bundle after a kill.
[[nodiscard]] Result<void> exchange_paths(const std::filesystem::path& from,
                                          const std::filesystem::path& to,
                                          const SwapCalls& calls = {});

// What an installation that was killed left beside `bundle`: the old bundle moved aside is
// put back when `bundle` is missing, and staging folders are removed. Run at start and before
// each installation. False, at once and with nothing done, while another process holds the
// folder's lock (an installation, or any user who can read the folder).
[[nodiscard]] bool recover_bundle(const std::filesystem::path& bundle);

// recover_bundle for the bundle that a swap journal names, from whichever path the caller
// runs; the journal goes once that is done. False while the bundle's folder is locked.
[[nodiscard]] bool recover_journal(const std::filesystem::path& journal);

}  // namespace pavrin::shell
