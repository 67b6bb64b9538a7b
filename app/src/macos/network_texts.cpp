// The log lines and the connection notice derived from the system proxy.
#include "macos/network.h"
#include "macos/network_text.h"

namespace pavrin {

std::string log_give_back_result(const std::optional<std::string>& changed) {
  if (!changed) return "previous macOS proxy settings restored";
  return "proxy changed by another program, left as is: " + *changed;
}

void log_proxy_apply_result(LogSink& log, std::uint16_t port, const ProxyApplyResult& result) {
  if (!result.errors.empty()) {
    log_owned_message(log, "system proxy write errors: " + join(result.errors, "; "));
  }
  switch (result.status.kind) {
    case ProxyStatus::Kind::ours:
      log_owned_message(
          log, "system proxy set to 127.0.0.1:" + std::to_string(port) + ", read back: ok");
      break;
    case ProxyStatus::Kind::foreign:
      log_owned_message(
          log, "system proxy NOT applied: read back " + result.status.text + " (unexpected proxy)");
      break;
    case ProxyStatus::Kind::off:
      log_owned_message(log, "system proxy NOT applied: read back " + result.status.text);
      break;
  }
}

std::optional<ProxyInfo> proxy_owner_label(const ProxyStatus& status) {
  switch (status.kind) {
    case ProxyStatus::Kind::ours:
      return std::nullopt;
    case ProxyStatus::Kind::foreign:
      return ProxyInfo{"foreign", status.text};
    case ProxyStatus::Kind::off:
      break;
  }
  return ProxyInfo{"not_set", std::nullopt};
}

}  // namespace pavrin
