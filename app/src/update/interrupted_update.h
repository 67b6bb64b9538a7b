#pragma once
// At start: what an installation that was killed left beside the application bundle.

#include <filesystem>
#include <optional>

#include "pavrin/shell/bundle_install.h"

namespace pavrin {

// The file in the data folder that names the application bundle while an installation has
// moved it aside (between the two renames of a swap without the exchange rename).
[[nodiscard]] inline std::filesystem::path swap_journal_in(const std::filesystem::path& data_dir) {
  return data_dir / "update-swap";
}

// The file in the data folder whose lock keeps the user's installations and recoveries apart.
[[nodiscard]] inline std::filesystem::path update_lock_in(const std::filesystem::path& data_dir) {
  return data_dir / "update-lock";
}

// This application's identifier, and the lock and the journal in `data_dir`.
[[nodiscard]] shell::UpdateSite update_site_in(const std::filesystem::path& data_dir);

// The bundle the swap journal in `data_dir` names, from whatever path this copy runs, and the
// bundle around `executable` when it runs from one: the old bundle put back if a killed swap
// left none, and the staging folders of earlier installations removed. Not done while
// another installation or recovery of the user's holds the lock: what it guards is left for
// later. What was left alone as not this user's bundle of this application is said in lines
// for the log.
[[nodiscard]] shell::Recovery finish_interrupted_update(
    const std::optional<std::filesystem::path>& executable, const std::filesystem::path& data_dir);

}  // namespace pavrin
