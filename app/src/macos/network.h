#pragma once
// The macOS system proxy, through networksetup: the active network services, their proxy
// settings, the backup of all of them, pointing them at the local HTTP proxy (rolled back
// when a write fails, then read back), telling whose proxy is set, giving the user's settings
// back and switching every proxy off. Every operation blocks while networksetup runs and keeps
// nothing between calls; the backup lives in `Settings::proxy_backup`.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pavrin/result.h"
#include "pavrin/system_path.h"
#include "store/geo_proxy_info.h"
#include "store/log.h"
#include "store/settings.h"

namespace pavrin {

class LocalProxyPorts;

// Written with the local proxy, in this order.
inline constexpr std::string_view kLocalProxyBypass[] = {
    "localhost", "127.0.0.1", "::1", "*.local", "169.254/16", "192.168/16", "10/8", "172.16/12"};

// The system proxy read back for a given local port.
struct ProxyStatus {
  enum class Kind : std::uint8_t {
    ours,     // every active service points its web and secure web proxy at the local port
    foreign,  // another proxy is set; `text` describes it
    off,      // no proxy: "off", "no active physical network service" or "offline"
  };
  Kind kind = Kind::off;
  std::string text;

  [[nodiscard]] static ProxyStatus ours() { return {Kind::ours, {}}; }
  [[nodiscard]] static ProxyStatus foreign(std::string description) {
    return {Kind::foreign, std::move(description)};
  }
  [[nodiscard]] static ProxyStatus off(std::string why) { return {Kind::off, std::move(why)}; }
  bool operator==(const ProxyStatus&) const = default;
};

struct ProxyApplyResult {
  ProxyStatus status;
  std::vector<std::string> errors;  // every networksetup failure and guard message, in order
  bool operator==(const ProxyApplyResult&) const = default;
};

struct ProxyGiveBackResult {
  std::optional<std::string> changed;  // services another program changed, joined by ", "
  std::vector<std::string> errors;     // every networksetup failure, in order
  bool operator==(const ProxyGiveBackResult&) const = default;
};

// --- Running the tool -----------------------------------------------------------------------

// Runs "/usr/sbin/networksetup" under `root` with `args`; its standard output decoded and
// trimmed, or "networksetup {first argument}: {output} {error output}" when it fails or prints
// one of its error markers.
[[nodiscard]] Result<std::string> run_networksetup(const SystemRoot& root,
                                                   const std::vector<std::string>& args);
// A write: a failure's text goes to `errors`, a success's output is dropped.
void run_networksetup_collect(const SystemRoot& root, const std::vector<std::string>& args,
                              std::vector<std::string>& errors);

// While one lives, every networksetup call of this thread ends by `deadline` (none: no limit):
// a call still running then is killed and fails, and a later call fails without starting. A
// read cut short that way counts as empty output, so the caller checks `passed()` before it
// trusts what it read.
class NetworksetupDeadline {
 public:
  using Clock = std::chrono::steady_clock;
  explicit NetworksetupDeadline(std::optional<Clock::time_point> deadline);
  ~NetworksetupDeadline();
  NetworksetupDeadline(const NetworksetupDeadline&) = delete;
  NetworksetupDeadline& operator=(const NetworksetupDeadline&) = delete;

  [[nodiscard]] bool passed() const;

 private:
  std::optional<Clock::time_point> deadline_;
  std::optional<Clock::time_point> outer_;
};

// --- Reading --------------------------------------------------------------------------------

// The trimmed rest of the first line that starts with `label`; empty when no line does.
[[nodiscard]] std::string line_value(std::string_view text, std::string_view label);
// A port number: decimal digits after at most one "+", at most 65535.
[[nodiscard]] std::optional<std::uint16_t> parse_port(std::string_view value);
// A "Port:" value: parse_port, or 0 when it is none.
[[nodiscard]] std::uint16_t read_port(std::string_view value);

// The enabled services that have an IPv4 address, in listing order.
[[nodiscard]] std::vector<std::string> list_active_services(const SystemRoot& root);
// One of "-getwebproxy", "-getsecurewebproxy", "-getsocksfirewallproxy" for `service`.
[[nodiscard]] ProxySetting parse_proxy_fields(const SystemRoot& root, const std::string& service,
                                              const std::string& command);
// The fields of such a read's output (decoded and trimmed).
[[nodiscard]] ProxySetting proxy_setting_from_output(std::string_view out);
// Six reads; a read that fails counts as empty output.
[[nodiscard]] Service read_service_proxy(const SystemRoot& root, const std::string& name);
[[nodiscard]] ProxyBackup snapshot_system_proxy(const SystemRoot& root);

// The proxy a service uses, as the user would name it; none when it uses none.
[[nodiscard]] std::optional<std::string> describe_proxy(const Service& service);
[[nodiscard]] bool is_our_proxy(const ProxySetting& setting, std::uint16_t port);
// The status of services already read (the rules of system_proxy_status without the reads).
[[nodiscard]] ProxyStatus proxy_status_of(const std::vector<Service>& services, std::uint16_t port);
[[nodiscard]] ProxyStatus system_proxy_status(const SystemRoot& root, std::uint16_t port);
// The snapshot's `server`, or "off".
[[nodiscard]] std::string system_proxy_description(const SystemRoot& root);
// True when `description` is "127.0.0.1:{port}" or "localhost:{port}" and nothing accepts a
// connection on 127.0.0.1 at that port within 100 ms.
[[nodiscard]] bool loopback_proxy_dead(std::string_view description);
// loopback_proxy_dead of the snapshot's `server`; false without one.
[[nodiscard]] bool local_proxy_dead(const SystemRoot& root);

// --- Writing --------------------------------------------------------------------------------

// Points every active service at 127.0.0.1:`port` with the fixed bypass list; any failed
// write rolls every service back to how it was. The status is read back in every case.
[[nodiscard]] ProxyApplyResult enable_system_proxy(const SystemRoot& root, std::uint16_t port);
// Writes one backed-up service back; failures go to `errors`.
void restore_service_proxy(const SystemRoot& root, const Service& service,
                           std::vector<std::string>& errors);
// Only the web and secure web entries of a service that are still the application's in `now`
// (at its local proxy, or left half-way by an earlier give-back) written back from `saved`;
// the rest belongs to whoever changed it. True when something was written.
bool reset_own_entries(const SystemRoot& root, const Service& saved, const Service& now,
                       LocalProxyPorts& ports, std::vector<std::string>& errors);
// Gives each backed-up service back, unless another program changed it since. `marked`: this
// application set the proxy at `port` for the current connection; without the mark (crash
// recovery) a service counts as ours when its web and secure web hosts are loopback hosts.
[[nodiscard]] ProxyGiveBackResult give_back_proxy_settings(const SystemRoot& root,
                                                           const std::vector<Service>& backup,
                                                           bool marked, std::uint16_t port);
// The same, with the current state of some services already read (by name); the others are
// read here.
[[nodiscard]] ProxyGiveBackResult give_back_proxy_settings(const SystemRoot& root,
                                                           const std::vector<Service>& backup,
                                                           bool marked, std::uint16_t port,
                                                           const std::vector<Service>& current);

// The shared state that switch_off_system_proxy needs: the settings' backup behind the state
// lock, and "settings.json".
class ProxyBackupSlot {
 public:
  virtual ~ProxyBackupSlot() = default;
  // Has a backup on disk before the system proxy changes: when none is stored, stores `take()`
  // (which runs networksetup while the state lock is held), then writes "settings.json". The
  // writer's error text when it could not be written; a backup stored by this call is then
  // dropped again, as nothing was changed that it would give back.
  [[nodiscard]] virtual Status keep_on_disk(const std::function<ProxyBackup()>& take) = 0;
};

// Switches the web, secure web, SOCKS and automatic proxy of every active service off, after
// a backup is on disk (one taken now when none is stored). The write failures; the save's
// error text, with nothing written, when the backup could not be saved.
[[nodiscard]] Result<std::vector<std::string>> switch_off_system_proxy(const SystemRoot& root,
                                                                       ProxyBackupSlot& slot);

// --- Texts ----------------------------------------------------------------------------------

// "previous macOS proxy settings restored", or "proxy changed by another program, left as is:
// {changed}".
[[nodiscard]] std::string log_give_back_result(const std::optional<std::string>& changed);
// "[app] system proxy write errors: ..." when there are errors, then the read-back line.
void log_proxy_apply_result(LogSink& log, std::uint16_t port, const ProxyApplyResult& result);
// The connection's notice: none when the proxy is ours.
[[nodiscard]] std::optional<ProxyInfo> proxy_owner_label(const ProxyStatus& status);

// --- Start-up -------------------------------------------------------------------------------

enum class ProxyRecovery : std::uint8_t {
  no_backup,   // nothing stored: nothing read, nothing saved
  given_back,  // the backup was given back (see the log) and dropped
  dropped,     // no service was left as this application's: the backup was dropped unused
  kept,        // a write of the give-back failed: the backup stays for the next start
};

// Crash recovery at start: a backup left in `settings` means the application changed the
// system proxy and did not live to give it back. Each backed-up service whose every difference
// from its backup is a write this application could have made (its local proxy at `http_port`
// or at a dead loopback port, automatic configuration, discovery or SOCKS switched off, its
// bypass list, or a step of giving it back) is given back; on a service another program
// changed only the web and secure web entries still at such a local proxy go back, the rest is
// left alone and the service named in the log. The backup is dropped unless a write failed
// (a service then still holds the dead local proxy), and "settings.json" is saved in
// `data_dir`.
[[nodiscard]] ProxyRecovery recover_system_proxy(const SystemRoot& root, Settings& settings,
                                                 const std::filesystem::path& data_dir,
                                                 LogSink& log);

}  // namespace pavrin
