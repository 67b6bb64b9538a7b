#include "macos/proxy_leftovers.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "macos/network.h"
#include "macos/network_text.h"

namespace pavrin {
namespace {

// Restoring writes an entry's host and port only when it has both and no password.
bool host_writable(const ProxySetting& entry) {
  return !entry.host.empty() && entry.port != 0 && !entry.authenticated;
}

bool is_local_proxy_bypass(const std::vector<std::string>& bypass) {
  return std::equal(bypass.begin(), bypass.end(), std::begin(kLocalProxyBypass),
                    std::end(kLocalProxyBypass));
}

// The application switches automatic configuration off, or back on: with the backed-up URL,
// or as it was. A configuration that is off uses no URL, so its URL does not count.
bool automatic_configuration_is_ours(const Service& saved, const Service& now) {
  if (!now.pac_enabled) return true;
  const bool url_writable = !saved.pac_url.empty() && saved.pac_url != "(null)";
  return now.pac_url == saved.pac_url && (saved.pac_enabled || url_writable);
}

}  // namespace

bool LocalProxyPorts::ours(const ProxySetting& entry) {
  if (!is_loopback_host(entry.host) || entry.authenticated) return false;
  if (entry.port == port_) return true;
  if (!dead_ones_) return false;
  const auto [it, fresh] = dead_.try_emplace(entry.port, false);
  if (fresh) it->second = loopback_proxy_dead(entry.host + ":" + std::to_string(entry.port));
  return it->second;
}

bool entry_is_ours(const ProxySetting& saved, const ProxySetting& now, bool local,
                   LocalProxyPorts& ports) {
  if (now == saved) return true;
  if (local && ports.ours(now)) return true;
  const bool same_place =
      now.host == saved.host && now.port == saved.port && now.authenticated == saved.authenticated;
  return same_place && (!now.enabled || saved.enabled || host_writable(saved));
}

bool differences_are_ours(const Service& saved, const Service& now, LocalProxyPorts& ports) {
  return entry_is_ours(saved.web, now.web, true, ports) &&
         entry_is_ours(saved.secure, now.secure, true, ports) &&
         entry_is_ours(saved.socks, now.socks, false, ports) &&
         automatic_configuration_is_ours(saved, now) &&
         (now.discovery == saved.discovery || !now.discovery) &&
         (now.bypass == saved.bypass || is_local_proxy_bypass(now.bypass));
}

}  // namespace pavrin
