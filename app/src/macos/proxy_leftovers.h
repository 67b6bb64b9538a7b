#pragma once
// What the application's own writes may have left on a service: its local proxy, a step of
// setting it, of giving the user's settings back or of switching every proxy off. A service
// whose every difference from its backup is such a write still needs its backup written back;
// any other difference is another program's.

#include <cstdint>
#include <map>

#include "store/settings.h"

namespace pavrin {

// Whether a loopback entry is the application's local proxy: at `port`, or, when `dead_ones`
// is set (after a crash, when the port in use is not known), at a port where nothing listens
// any more. Each port is tested once.
class LocalProxyPorts {
 public:
  LocalProxyPorts(std::uint16_t port, bool dead_ones) : port_(port), dead_ones_(dead_ones) {}

  [[nodiscard]] bool ours(const ProxySetting& entry);

 private:
  std::uint16_t port_;
  bool dead_ones_;
  std::map<std::uint16_t, bool> dead_;
};

// One entry: unchanged, the local proxy (`local`: web and secure web only), the backed-up
// host and port (which turns the entry on), the backed-up state, or off.
[[nodiscard]] bool entry_is_ours(const ProxySetting& saved, const ProxySetting& now, bool local,
                                 LocalProxyPorts& ports);

// Every difference between `now` and `saved` is one the application could have written.
[[nodiscard]] bool differences_are_ours(const Service& saved, const Service& now,
                                        LocalProxyPorts& ports);

}  // namespace pavrin
