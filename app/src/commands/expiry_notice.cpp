#include "commands/expiry_notice.h"

#include <algorithm>

#include "engine/unix_now.h"
#include "state/notices.h"
#include "state/settings_owner.h"

namespace pavrin {

void check_expiry_notice(App app) {
  check_expiry_notice(app, static_cast<std::int64_t>(unix_now()));
}

void check_expiry_notice(App app, std::int64_t now) {
  std::int64_t left = 0;  // seconds to the end; 0 once it has passed
  {
    // The day is compared and recorded in one locked section, so two callers notify once.
    auto inner = app.state().inner.lock();
    if (!inner->subscription || !inner->subscription->info.expire) return;
    const std::int64_t day = now / kSecondsPerDay;
    if (day == inner->settings.expiry_notice_day) return;
    // Compared before subtracting: `expire` comes from the service and may be any value.
    const std::int64_t expire = *inner->subscription->info.expire;
    if (expire > now && expire - now > kExpiryNoticeWindow) return;
    left = expire > now ? expire - now : 0;
    inner->settings.expiry_notice_day = day;
  }
  save_settings(app);
  if (left > 0) {
    notify_event(app, notice::ExpiresSoon{std::max<std::int64_t>(left / kSecondsPerDay, 1)});
  } else {
    notify_event(app, notice::Expired{});
  }
}

}  // namespace pavrin
