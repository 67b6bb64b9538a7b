#include "update/interrupted_update.h"

#include "core/bundle_paths.h"
#include "pavrin/shell/bundle_install.h"

namespace pavrin {

void finish_interrupted_update(const std::filesystem::path& executable) {
  if (const auto bundle = bundle_of(executable)) shell::recover_bundle(*bundle);
}

}  // namespace pavrin
