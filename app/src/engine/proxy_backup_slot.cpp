#include "engine/proxy_backup_slot.h"

#include "state/settings_owner.h"

namespace pavrin {

Status AppProxyBackupSlot::keep_on_disk(const std::function<ProxyBackup()>& take) {
  AppState& state = app_.state();
  bool taken = false;
  {
    auto inner = state.inner.lock();
    if (!inner->settings.proxy_backup) {
      inner->settings.proxy_backup = take();
      taken = true;
    }
  }
  Status saved = store_settings(app_);
  // Nothing on the Mac changes without it, so there is nothing it would give back; kept, a
  // later set would take it for the user's own although the user may change them meanwhile.
  if (!saved && taken) state.inner.lock()->settings.proxy_backup.reset();
  return saved;
}

}  // namespace pavrin
