#pragma once
// At start: what an installation that was killed left beside the application bundle.

#include <filesystem>
#include <optional>

namespace pavrin {

// The file in the data folder that names the application bundle while an installation has
// moved it aside (between the two renames of a swap without the exchange rename).
[[nodiscard]] inline std::filesystem::path swap_journal_in(const std::filesystem::path& data_dir) {
  return data_dir / "update-swap";
}

// The bundle the swap journal in `data_dir` names, from whatever path this copy runs, and the
// bundle around `executable` when it runs from one: the old bundle put back if a killed swap
// left none, and the staging folders of earlier installations removed. False while another
// process holds the lock on such a bundle's folder: what it guards is left for later.
[[nodiscard]] bool finish_interrupted_update(const std::optional<std::filesystem::path>& executable,
                                             const std::filesystem::path& data_dir);

}  // namespace pavrin
