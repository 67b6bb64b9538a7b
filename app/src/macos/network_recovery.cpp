// Giving the system proxy back after the application ended without doing so itself.
//
// The application may have died after any single networksetup write of setting the proxy,
// giving it back, switching it off or an earlier recovery. So a service is given back when
// every way it differs from its backup is a write the application could have left there; a
// service where some difference is another program's is named, and only its entries still at
// the dead local proxy go back.
#include "macos/network.h"
#include "macos/network_text.h"
#include "macos/proxy_leftovers.h"

namespace pavrin {

ProxyRecovery recover_system_proxy(const SystemRoot& root, Settings& settings,
                                   const std::filesystem::path& data_dir, LogSink& log) {
  if (!settings.proxy_backup) return ProxyRecovery::no_backup;
  ProxyBackup backup = std::move(*settings.proxy_backup);
  settings.proxy_backup.reset();

  LocalProxyPorts ports(settings.http_port, true);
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
    const std::size_t failures = errors.size();
    if (differences_are_ours(saved, now, ports)) {
      restore_service_proxy(root, saved, errors);
      wrote = true;
    } else {
      // Another program (or the user) changed the service, but an entry may still point at
      // the dead local proxy: that entry goes back, the rest is left as it is.
      changed.push_back(saved.name);
      wrote = reset_own_entries(root, saved, now, ports, errors) || wrote;
    }
    // A write that failed leaves a service at the dead local proxy: the next start tries again.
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
