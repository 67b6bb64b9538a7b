#include "engine/proxy_backup_slot.h"

#include "state/settings_owner.h"

namespace pavrin {

std::optional<ProxyBackup> AppProxyBackupSlot::store_if_missing(
    const std::function<ProxyBackup()>& take) {
  auto inner = app_.state().inner.lock();
  if (inner->settings.proxy_backup) return std::nullopt;
  inner->settings.proxy_backup = take();
  return inner->settings.proxy_backup;
}

void AppProxyBackupSlot::save_settings() {
  pavrin::save_settings(app_);
}

}  // namespace pavrin
