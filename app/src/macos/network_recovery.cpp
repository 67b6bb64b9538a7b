// Giving the system proxy back after the application ended without doing so itself.
//
// The application may have died after any single networksetup write of setting the proxy,
// giving it back, switching it off or an earlier recovery. So a service is given back when
// every way it differs from its backup is a write the application could have left there; a
// service where some difference is another program's is left alone and named.
#include <algorithm>
#include <map>

#include "macos/network.h"
#include "macos/network_text.h"

namespace pavrin {
namespace {

// Whether a loopback entry is the application's local proxy: at the configured HTTP port, or
// at a port where nothing listens any more. Each port is tested once.
class LocalProxyPorts {
 public:
  explicit LocalProxyPorts(std::uint16_t http_port) : http_port_(http_port) {}

  bool ours(const ProxySetting& entry) {
    if (!is_loopback_host(entry.host) || entry.authenticated) return false;
    if (entry.port == http_port_) return true;
    const auto [it, fresh] = dead_.try_emplace(entry.port, false);
    if (fresh) it->second = loopback_proxy_dead(entry.host + ":" + std::to_string(entry.port));
    return it->second;
  }

 private:
  std::uint16_t http_port_;
  std::map<std::uint16_t, bool> dead_;
};

// Restoring writes an entry's host and port only when it has both and no password.
bool host_writable(const ProxySetting& entry) {
  return !entry.host.empty() && entry.port != 0 && !entry.authenticated;
}

// The application writes an entry as its own local proxy (web and secure web only), as the
// backed-up host and port (which turns the entry on), as the backed-up state, or off.
bool entry_is_ours(const ProxySetting& saved, const ProxySetting& now, bool local,
                   LocalProxyPorts& ports) {
  if (now == saved) return true;
  if (local && ports.ours(now)) return true;
  const bool same_place =
      now.host == saved.host && now.port == saved.port && now.authenticated == saved.authenticated;
  return same_place && (!now.enabled || saved.enabled || host_writable(saved));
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

// Every difference between `now` and `saved` is one the application could have written.
bool differences_are_ours(const Service& saved, const Service& now, LocalProxyPorts& ports) {
  return entry_is_ours(saved.web, now.web, true, ports) &&
         entry_is_ours(saved.secure, now.secure, true, ports) &&
         entry_is_ours(saved.socks, now.socks, false, ports) &&
         automatic_configuration_is_ours(saved, now) &&
         (now.discovery == saved.discovery || !now.discovery) &&
         (now.bypass == saved.bypass || is_local_proxy_bypass(now.bypass));
}

}  // namespace

ProxyRecovery recover_system_proxy(const SystemRoot& root, Settings& settings,
                                   const std::filesystem::path& data_dir, LogSink& log) {
  if (!settings.proxy_backup) return ProxyRecovery::no_backup;
  ProxyBackup backup = std::move(*settings.proxy_backup);
  settings.proxy_backup.reset();

  LocalProxyPorts ports(settings.http_port);
  std::vector<std::string> changed;
  std::vector<std::string> errors;
  bool wrote = false;
  bool unfinished = false;
  // Every backed-up service is judged on its own, each on what it holds now (read by name, as
  // it may have gone down since): after a crash in the middle of an earlier recovery the first
  // ones are the user's own again while later ones still point at the dead local proxy.
  for (const Service& saved : backup.services) {
    const Service now = read_service_proxy(root, saved.name);
    if (now == saved) continue;
    if (!differences_are_ours(saved, now, ports)) {
      changed.push_back(saved.name);
      continue;
    }
    const std::size_t failures = errors.size();
    restore_service_proxy(root, saved, errors);
    wrote = true;
    unfinished = unfinished || errors.size() != failures;
  }

  ProxyRecovery outcome = ProxyRecovery::dropped;
  // A service left to another program is named also when nothing else was given back.
  if (wrote || !changed.empty()) {
    std::optional<std::string> others;
    if (!changed.empty()) others = join(changed, ", ");
    log_message(
        log, "recovered after an unexpected exit, system proxy: " + log_give_back_result(others));
    if (!errors.empty()) log_message(log, "system proxy write errors: " + join(errors, "; "));
  }
  if (wrote) outcome = ProxyRecovery::given_back;
  if (unfinished) {
    // A service is still not the user's own: the next start tries again.
    settings.proxy_backup = std::move(backup);
    outcome = ProxyRecovery::kept;
  }
  // Saved only now: a crash before this point finds the backup again at the next start.
  save_settings_file(data_dir, settings);
  return outcome;
}

}  // namespace pavrin
