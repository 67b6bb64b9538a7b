#pragma once
// At start: what an installation that was killed left beside the application bundle.

#include <filesystem>

namespace pavrin {

// When `executable` runs from a bundle: the old bundle put back if a killed swap left none,
// and the staging folders of earlier installations removed.
void finish_interrupted_update(const std::filesystem::path& executable);

}  // namespace pavrin
