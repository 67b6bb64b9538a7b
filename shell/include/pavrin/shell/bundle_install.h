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
#include <vector>

#include "pavrin/result.h"

namespace pavrin::shell {

// Where one user's installations of one application meet.
struct UpdateSite {
  // The CFBundleIdentifier of the application: a recovery acts on no bundle without it.
  std::string identifier;
  // A file in a folder only the user may write (the data folder), whose lock keeps the
  // user's installations and recoveries apart; no other user can take it. Empty: none.
  std::filesystem::path lock_file{};
  // A file there that names the bundle while none is at its path (the swap without the
  // exchange rename); empty: none. For recover_journal.
  std::filesystem::path swap_journal{};
};

// What the unpacked bundle must be before it takes the old one's place.
struct BundleChecks {
  std::string version;          // the release's; Info.plist's CFBundleShortVersionString equals it
  std::string running_version;  // and is newer than this
  std::uint64_t max_unpacked_bytes = std::uint64_t{1} << 30;
  std::size_t max_entries = 65536;
  // How long to wait for another installation or recovery of the user's.
  std::chrono::milliseconds lock_wait{30'000};
  UpdateSite site{};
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

struct Recovery {
  // False, at once and with nothing done, while another installation or recovery of the
  // user's holds the site's lock.
  bool done = true;
  // What was left alone, and why: lines for the log.
  std::vector<std::string> ignored;
};

// What an installation that was killed left beside `bundle`: the old bundle moved aside is
// put back when `bundle` is missing, and staging folders are removed. Run at start and before
// each installation. Only for the application's own bundle in a folder no other user may
// change: the bundle (or the one put back) is the user's and carries the site's identifier,
// and nothing is reached through a link.
[[nodiscard]] Recovery recover_bundle(const std::filesystem::path& bundle, const UpdateSite& site);

// recover_bundle for the bundle that the site's swap journal names, from whichever path the
// caller runs; the journal goes once that is done, or when it is not the user's or not a
// short plain file.
[[nodiscard]] Recovery recover_journal(const UpdateSite& site);

}  // namespace pavrin::shell
