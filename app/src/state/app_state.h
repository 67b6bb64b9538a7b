#pragma once
// The application's one state object. Setup builds it once and registers it with the shell;
// every command, task and handler reaches it through the application handle (app.h).
//
// Locks: `inner` (the state mutex) and `tray` (the tray mutex) are held only to read, copy or
// replace members, never across a wait, and never together; `publication` is held around one
// publication's read and hand-over and takes the state mutex inside it. The log's line buffer is
// the only lock taken inside the state mutex.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/core_process.h"
#include "macos/device.h"
#include "macos/helper_client.h"
#include "pavrin/strict_json.h"
#include "pavrin/system_path.h"
#include "runtime/channels.h"
#include "runtime/guarded.h"
#include "runtime/serial_turns.h"
#include "state/latency.h"
#include "state/timings.h"
#include "state/update_info.h"
#include "store/geo_proxy_info.h"
#include "store/log.h"
#include "store/settings.h"
#include "store/subscription.h"
#include "store/subscription_cipher.h"

namespace pavrin {

enum class ConnStatus : std::uint8_t { off = 0, connecting = 1, on = 2, error = 3 };

// "off", "connecting", "on", "error".
[[nodiscard]] std::string_view conn_status_text(ConnStatus status);

struct ConnectionState {
  ConnStatus status = ConnStatus::off;
  std::optional<std::string> server_id;  // the connection's server, or the failed attempt's
  std::optional<std::uint64_t> since;    // Unix milliseconds at which it came up
  std::optional<GeoInfo> exit;
  std::optional<std::string> error;  // code of the last failure
  std::optional<ProxyInfo> proxy;    // the system proxy is not the application's
  bool server_down = false;
  bool blocked = false;  // a kill-switch block holds the traffic
  bool operator==(const ConnectionState&) const = default;
};

// Status on, no proxy notice, the server answering. Derived, never stored.
[[nodiscard]] bool is_protected(const ConnectionState& conn);

// From the health check to the failover task.
struct FailureReport {
  std::uint64_t generation = 0;
  std::string server_id;
};

// The Discord presence value: none, or the activity object.
using PresenceValue = std::optional<Json>;
using PresenceChannel = LatestValue<PresenceValue>;
using FailureQueue = UnboundedQueue<FailureReport>;

// The local ports of a running core.
struct CorePorts {
  std::uint16_t socks = 0;
  std::uint16_t http = 0;
  std::uint16_t metrics = 0;
  bool operator==(const CorePorts&) const = default;
};

// The core of the connection that is on, with its ports.
struct KeptCore {
  CoreProcess process;
  CorePorts ports;
};

// The subscription owner's counters (state/subscription_owner.h).
struct SubscriptionTurns {
  std::uint64_t asked = 0;       // the newest add or remove asked for
  std::uint64_t stored_ask = 0;  // the ask whose result is stored
  std::uint64_t version = 0;     // raised by every store, refreshes included
};

// The mutable state, behind the state mutex.
struct InnerState {
  Settings settings;  // "settings.json" is a copy of it
  std::optional<Subscription> subscription;
  // The connection and its generation belong to the connection's owner
  // (engine/connection_owner.h), which alone begins and ends a connection.
  ConnectionState conn;
  // Raised by every step that starts or ends a connection; a step working for an older
  // connection drops its result.
  std::uint64_t generation = 0;
  LatencyHistory ping_history;
  std::optional<GeoInfo> home;
  Json service = Json{{"installed", false}};  // the helper's service object
  std::optional<UpdateInfo> update;
  SubscriptionTurns subscription_turns;
  bool pinging = false;
  bool ping_again = false;  // the server list changed while a round ran
  bool updating = false;
  // The start is still reading the stored subscription: the page shows neither the onboarding
  // screen nor the list yet.
  bool sub_loading = false;

  // The engine's resources of the current connection.
  std::optional<KeptCore> core;           // the proxy core once an attempt keeps it
  std::optional<std::uint32_t> core_pid;  // a core started by an attempt and not yet kept
  std::optional<TunSession> tun_session;  // the tunnel's lease at the helper
  std::uint64_t tun_lease = 0;            // raised whenever a started session is stored
  std::uint32_t tun_starts = 0;           // tunnel starts sent or about to be sent, unanswered
  bool kill_switch_block = false;         // a tunnel let go of goes on blocking (the kill switch)
  bool proxy_marked = false;              // this application set the system proxy
  std::uint16_t proxy_port = 0;           // the HTTP port `proxy_marked` refers to
  std::uint64_t proxy_generation = 0;     // the connection whose set the mark refers to
  bool proxy_give_back_pending = false;   // a give-back failed: the backup is not the user's now
};

class TrayControl;

// The tray's menu texts and tooltip.
struct TrayTexts {
  std::string show;
  std::string toggle;
  std::string quit;
  std::string tooltip;
  bool operator==(const TrayTexts&) const = default;
};

// The tray's three menu items "show", "toggle" and "quit", set by publish_state.
struct TrayItems {
  std::shared_ptr<TrayControl> tray;
};

inline constexpr std::string_view kTrayShow = "show";
inline constexpr std::string_view kTrayToggle = "toggle";
inline constexpr std::string_view kTrayQuit = "quit";

// What setup fixes for the whole run.
struct AppStateParts {
  std::filesystem::path data_dir;
  DeviceInfo device;
  std::filesystem::path xray_dir;
  std::string version;
  LogSinkPtr log;
  std::shared_ptr<FailureQueue> failover_tx;
  std::shared_ptr<PresenceChannel> presence_tx;
  SystemRoot system_root;
  SubscriptionKeyItem subscription_key;  // its wait comes from `timings`
  Timings timings;
  // Where the helper listens and whom to trust; its reply limit comes from `timings`.
  HelperClientConfig helper;
};

class AppState {
 public:
  AppState(AppStateParts parts, InnerState initial);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const std::filesystem::path data_dir;  // "settings.json", "subscription.bin", "pavrin.log"
  const DeviceInfo device;
  const std::filesystem::path xray_dir;  // the proxy core and its data files
  const std::string version;
  const LogSinkPtr log;
  const std::shared_ptr<FailureQueue> failover_tx;
  const std::shared_ptr<PresenceChannel> presence_tx;
  const SystemRoot system_root;  // where the macOS programs are
  const SubscriptionKeyItem subscription_key;
  const Timings timings;  // the engine's waits
  const HelperClientConfig helper;

  Guarded<InnerState> inner;
  // The subscription's owner: "subscription.bin" and `subscription` change under it, one
  // change at a time. Taken before the state mutex, never inside it.
  std::mutex subscription_owner;
  // "settings.json"'s owner: held from the copy of the settings to the file's rename, so the
  // saves land in the order of their copies and the last one holds the newest settings.
  // Taken before the state mutex, never inside it.
  std::mutex settings_owner;
  Guarded<std::optional<TrayItems>> tray;  // none until setup has built the tray
  // Orders publications: each reads the state once and is delivered in the order read. Taken
  // before the state mutex, never inside it; nothing waits for the main thread under it.
  // Holds the tray texts of the newest publication.
  Guarded<TrayTexts> publication;
  // The system proxy's one owner: every backup, set and give-back takes its turn here, in the
  // order asked, before touching networksetup or the backup. Taken before the state mutex,
  // never inside it.
  SerialTurns proxy_turns;
  // The helper's tunnel: every start and stop takes its turn here, in the order asked, and a
  // start's answer is kept or dropped within its turn, so the helper never gets a newer start
  // before an older one is settled. Taken before the state mutex, never inside it; never held
  // with `proxy_turns`.
  SerialTurns helper_turns;

  // The exit's one deadline: fixed by the first call (a quit, a termination signal or the
  // exit step, whichever comes first) at `timings.exit_limit` from then; every wait of the
  // exit ends by it.
  [[nodiscard]] SerialTurns::Deadline exit_deadline();

 private:
  std::mutex exit_mutex_;
  std::optional<SerialTurns::Deadline> exit_deadline_;
};

// The application's own log lines: "[app] " + text.
void log_message(const AppState& state, std::string_view text);
void log_owned_message(const AppState& state, std::string text);

}  // namespace pavrin
