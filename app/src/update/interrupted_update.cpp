#include "update/interrupted_update.h"

#include "core/bundle_paths.h"
#include "pavrin/shell/bundle_install.h"

namespace pavrin {

bool finish_interrupted_update(const std::optional<std::filesystem::path>& executable,
                               const std::filesystem::path& data_dir) {
  const bool named = shell::recover_journal(swap_journal_in(data_dir));
  const auto bundle = executable ? bundle_of(*executable) : std::nullopt;
  return (!bundle || shell::recover_bundle(*bundle)) && named;
}

}  // namespace pavrin
