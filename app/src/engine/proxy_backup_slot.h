#pragma once
// The application's settings as the slot of the system-proxy backup: switching another
// program's proxy off, or setting the application's, keeps the user's settings in
// "settings.json" first.

#include <functional>
#include <optional>

#include "macos/network.h"
#include "state/app.h"

namespace pavrin {

class AppProxyBackupSlot final : public ProxyBackupSlot {
 public:
  explicit AppProxyBackupSlot(App app) : app_(app) {}

  // The networksetup reads run under the state mutex, so two callers never both take one.
  [[nodiscard]] Status keep_on_disk(const std::function<ProxyBackup()>& take) override;

 private:
  App app_;
};

}  // namespace pavrin
