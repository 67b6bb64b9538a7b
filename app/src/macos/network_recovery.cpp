// Giving the system proxy back after the application ended without doing so itself.
#include <set>

#include "macos/network.h"
#include "macos/network_text.h"

namespace pavrin {
namespace {

// Whether the proxy found at start is still the one the application left behind: some
// service points at the configured HTTP port, or at a loopback port where nothing listens.
// Every service counts, not only the first: after a crash in the middle of an earlier
// recovery, or when another program took over one service, the first service may be the
// user's again while the others still point at the dead local proxy.
bool still_ours(const std::vector<Service>& services, std::uint16_t http_port) {
  const std::string local = "127.0.0.1:" + std::to_string(http_port);
  std::set<std::string> tested;
  for (const Service& service : services) {
    const auto description = describe_proxy(service);
    if (!description) continue;
    if (*description == local) return true;
    if (tested.insert(*description).second && loopback_proxy_dead(*description)) return true;
  }
  return false;
}

}  // namespace

ProxyRecovery recover_system_proxy(const SystemRoot& root, Settings& settings,
                                   const std::filesystem::path& data_dir, LogSink& log) {
  if (!settings.proxy_backup) return ProxyRecovery::no_backup;
  const ProxyBackup backup = std::move(*settings.proxy_backup);
  settings.proxy_backup.reset();

  const ProxyBackup now = snapshot_system_proxy(root);
  ProxyRecovery outcome = ProxyRecovery::dropped;
  if (still_ours(now.services, settings.http_port)) {
    // No port is known from the crashed run, so no mark; the snapshot is the current state.
    const ProxyGiveBackResult result =
        give_back_proxy_settings(root, backup.services, false, 0, now.services);
    log_message(log, "recovered after an unexpected exit, system proxy: " +
                         log_give_back_result(result.changed));
    if (!result.errors.empty()) {
      log_message(log, "system proxy write errors: " + join(result.errors, "; "));
    }
    outcome = ProxyRecovery::given_back;
  }
  // Saved only now: a crash before this point finds the backup again at the next start.
  save_settings_file(data_dir, settings);
  return outcome;
}

}  // namespace pavrin
