#include "state/settings_owner.h"

#include <mutex>

namespace pavrin {

Status store_settings(App app) {
  std::lock_guard owner(app.state().settings_owner);
  Settings copy;
  {
    auto inner = app.state().inner.lock();
    copy = copy_settings(inner->settings);
  }
  return write_settings_file(app.state().data_dir, copy);
}

void save_settings(App app) {
  (void)store_settings(app);
}

}  // namespace pavrin
