// Setting the system proxy, giving the user's settings back and switching it off.
#include <algorithm>

#include "macos/network.h"
#include "macos/network_text.h"
#include "macos/proxy_leftovers.h"

namespace pavrin {
namespace {

const char* on_off(bool on) {
  return on ? "on" : "off";
}

bool any_authenticated(const std::vector<Service>& services) {
  return std::any_of(services.begin(), services.end(), [](const Service& s) {
    return s.web.authenticated || s.secure.authenticated || s.socks.authenticated;
  });
}

void point_at_local_proxy(const SystemRoot& root, const std::string& name, std::uint16_t port,
                          std::vector<std::string>& errors) {
  const std::string p = std::to_string(port);
  run_networksetup_collect(root, {"-setautoproxystate", name, "off"}, errors);
  run_networksetup_collect(root, {"-setproxyautodiscovery", name, "off"}, errors);
  run_networksetup_collect(root, {"-setsocksfirewallproxystate", name, "off"}, errors);
  run_networksetup_collect(root, {"-setwebproxy", name, "127.0.0.1", p}, errors);
  run_networksetup_collect(root, {"-setsecurewebproxy", name, "127.0.0.1", p}, errors);
  std::vector<std::string> bypass{"-setproxybypassdomains", name};
  bypass.insert(bypass.end(), std::begin(kLocalProxyBypass), std::end(kLocalProxyBypass));
  run_networksetup_collect(root, bypass, errors);
}

struct ProxyKind {
  const char* set;
  const char* state;
  ProxySetting Service::*entry;
};
constexpr ProxyKind kWeb{"-setwebproxy", "-setwebproxystate", &Service::web};
constexpr ProxyKind kSecure{"-setsecurewebproxy", "-setsecurewebproxystate", &Service::secure};
constexpr ProxyKind kSocks{"-setsocksfirewallproxy", "-setsocksfirewallproxystate",
                           &Service::socks};

}  // namespace

bool reset_own_entries(const SystemRoot& root, const Service& saved, const Service& now,
                       LocalProxyPorts& ports, std::vector<std::string>& errors) {
  bool wrote = false;
  for (const ProxyKind& kind : {kWeb, kSecure}) {
    const ProxySetting& old = saved.*kind.entry;
    const ProxySetting& current = now.*kind.entry;
    if (current == old || !entry_is_ours(old, current, true, ports)) continue;
    if (!old.host.empty() && old.port != 0) {
      run_networksetup_collect(root, {kind.set, saved.name, old.host, std::to_string(old.port)},
                               errors);
    }
    run_networksetup_collect(root, {kind.state, saved.name, on_off(old.enabled)}, errors);
    wrote = true;
  }
  return wrote;
}

ProxyApplyResult enable_system_proxy(const SystemRoot& root, std::uint16_t port) {
  const ProxyBackup before = snapshot_system_proxy(root);
  ProxyApplyResult result;
  if (before.services.empty()) {
    result.status = ProxyStatus::off("offline");
    result.errors.emplace_back("No active physical network service");
    return result;
  }
  if (any_authenticated(before.services)) {
    result.errors.emplace_back(
        "An authenticated proxy is already configured; it was left unchanged");
    result.status = system_proxy_status(root, port);
    return result;
  }
  for (const Service& service : before.services) {
    point_at_local_proxy(root, service.name, port, result.errors);
  }
  if (!result.errors.empty()) {
    for (const Service& service : before.services) {
      restore_service_proxy(root, service, result.errors);
    }
  }
  // Read back with a fresh listing: a service that came up meanwhile, unwritten, is not ours.
  result.status = system_proxy_status(root, port);
  return result;
}

void restore_service_proxy(const SystemRoot& root, const Service& service,
                           std::vector<std::string>& errors) {
  const std::string& name = service.name;
  for (const ProxyKind& kind : {kWeb, kSecure, kSocks}) {
    const ProxySetting& entry = service.*kind.entry;
    if (!entry.host.empty() && entry.port != 0 && !entry.authenticated) {
      run_networksetup_collect(root, {kind.set, name, entry.host, std::to_string(entry.port)},
                               errors);
    }
    run_networksetup_collect(root, {kind.state, name, on_off(entry.enabled)}, errors);
  }
  if (!service.pac_url.empty() && service.pac_url != "(null)") {
    run_networksetup_collect(root, {"-setautoproxyurl", name, service.pac_url}, errors);
  }
  run_networksetup_collect(root, {"-setautoproxystate", name, on_off(service.pac_enabled)}, errors);
  run_networksetup_collect(root, {"-setproxyautodiscovery", name, on_off(service.discovery)},
                           errors);
  std::vector<std::string> bypass{"-setproxybypassdomains", name};
  if (service.bypass.empty()) {
    bypass.emplace_back("Empty");
  } else {
    bypass.insert(bypass.end(), service.bypass.begin(), service.bypass.end());
  }
  run_networksetup_collect(root, bypass, errors);
}

ProxyGiveBackResult give_back_proxy_settings(const SystemRoot& root,
                                             const std::vector<Service>& backup, bool marked,
                                             std::uint16_t port) {
  return give_back_proxy_settings(root, backup, marked, port, {});
}

ProxyGiveBackResult give_back_proxy_settings(const SystemRoot& root,
                                             const std::vector<Service>& backup, bool marked,
                                             std::uint16_t port,
                                             const std::vector<Service>& current) {
  ProxyGiveBackResult result;
  std::vector<std::string> changed;
  // The port is known: another loopback port is not the application's.
  LocalProxyPorts ports(port, false);
  for (const Service& saved : backup) {
    const auto known = std::find_if(current.begin(), current.end(),
                                    [&](const Service& s) { return s.name == saved.name; });
    const Service now = known != current.end() ? *known : read_service_proxy(root, saved.name);
    if (marked) {
      // Already the user's own (an earlier give-back finished it): nothing to write.
      if (now == saved) continue;
      // The local proxy, or what an earlier give-back that failed half-way left of it.
      if ((is_our_proxy(now.web, port) && is_our_proxy(now.secure, port) && !now.pac_enabled &&
           !now.socks.enabled) ||
          differences_are_ours(saved, now, ports)) {
        restore_service_proxy(root, saved, result.errors);
      } else {
        (void)reset_own_entries(root, saved, now, ports, result.errors);
        changed.push_back(saved.name);
      }
    } else if (is_loopback_host(now.web.host) && is_loopback_host(now.secure.host)) {
      restore_service_proxy(root, saved, result.errors);
    } else {
      changed.push_back(saved.name);
    }
  }
  if (!changed.empty()) result.changed = join(changed, ", ");
  return result;
}

Result<std::vector<std::string>> switch_off_system_proxy(const SystemRoot& root,
                                                         ProxyBackupSlot& slot) {
  if (Status kept = slot.keep_on_disk([&root] { return snapshot_system_proxy(root); }); !kept) {
    return unexpected(kept.error());
  }
  // Listed afresh: a service may have come or gone since the backup was taken.
  std::vector<std::string> errors;
  for (const std::string& name : list_active_services(root)) {
    for (const char* command : {"-setwebproxystate", "-setsecurewebproxystate",
                                "-setsocksfirewallproxystate", "-setautoproxystate"}) {
      run_networksetup_collect(root, {command, name, "off"}, errors);
    }
  }
  return errors;
}

}  // namespace pavrin
