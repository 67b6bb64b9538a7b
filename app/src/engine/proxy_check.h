#pragma once
// The connection monitor's look at the system proxy: whose it is in mode "proxy", a dead
// loopback proxy switched off or a foreign one noticed in mode "tun", and the log's rhythm.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "state/app.h"

namespace pavrin {

// One check: its log text and the connection's new system-proxy notice.
struct ProxyCheck {
  std::string text;
  std::optional<ProxyInfo> notice;
};

// Reads (and in mode "tun" may switch off) the system proxy for the connection of
// `generation`, in the system proxy owner's turn, blocking while networksetup runs. None when
// that connection has ended, when neither it set the proxy nor a tunnel is held, when the
// owner stayed busy for a monitor tick, or when a dead local proxy about to be switched off was
// found gone (a give-back before it put the user's back).
[[nodiscard]] std::optional<ProxyCheck> check_system_proxy(App app, std::uint64_t generation);

// Which lines a run of checks logs: a change of text once; "proxy check #{}: {}" on the
// first check, on a change, and while a notice is present for 20 checks after the last change
// and every 20th after that; every 200th check in any case.
class ProxyCheckLog {
 public:
  [[nodiscard]] std::vector<std::string> record(const std::string& text, bool changed,
                                                bool notice_present);

 private:
  std::uint64_t checks_ = 0;
  std::uint64_t unchanged_ = 0;
  std::optional<std::string> last_text_;
};

// The check every third tick: the notice stored while the generation is still the task's
// own, the lines logged, and the state published when the notice changed.
void run_proxy_check(App app, std::uint64_t generation, ProxyCheckLog& log);

}  // namespace pavrin
