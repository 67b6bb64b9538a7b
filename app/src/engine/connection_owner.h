#pragma once
// The connection's one owner: its generation, its state (`conn`), its core (kept, or starting
// under `core_pid`), with the tunnel's lease (engine/tunnel_lease.h) and the system proxy
// (engine/system_proxy_owner.h) below it. A connection begins here and ends here, by one
// ordered `end_connection` whatever ends it; every other file asks `is_current`.
//
// How callers wait: `begin_connection` and `is_current` run with the state mutex held by the
// caller. `end_connection` takes the mutex itself and then blocks the calling thread for the
// give-backs, each bounded: call it without the mutex and off the main thread
// (`end_connection_off_loop`); the exit's endings end by `AppState::exit_deadline`.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "runtime/serial_turns.h"
#include "state/app.h"

namespace pavrin {

// Whether `generation` is still the current connection's. With the state mutex held.
[[nodiscard]] bool is_current(const InnerState& inner, std::uint64_t generation);
// The same, taking the mutex itself.
[[nodiscard]] bool is_current(AppState& state, std::uint64_t generation);

// A new connection "connecting" to `server_id` under a new generation; the previous core comes
// back to be stopped. With the state mutex held.
struct BegunConnection {
  std::uint64_t generation = 0;
  std::optional<std::uint32_t> old_pid;
  std::optional<KeptCore> old_core;
};
[[nodiscard]] BegunConnection begin_connection(InnerState& inner, const std::string& server_id);

// What ends a connection, and what the state says after it.
struct Ending {
  enum class Kind : std::uint8_t {
    disconnect,  // the user's disconnect: "off"
    exit,        // the program ends: "exit" logged, nothing published
    failed,      // the attempts gave up: "error" with `error`, on `server_id`
    dropped,     // a connection that was on ended by itself: "error" with `error`
    lifted,      // the kill switch's block lifted in the settings: "off"
  };
  Kind kind = Kind::disconnect;
  // Ends only that connection, while it is current; none: whatever is current.
  std::optional<std::uint64_t> generation;
  std::string error;
  std::optional<std::string> server_id;
  bool keep_details = false;  // dropped: the server, since, exit, notice and flag stay
  // Logged once the state has changed, before anything is given back.
  std::string why;
  // Every wait of the ending ends by it, the helper's answer included; with it the program
  // ends next, so a tunnel start in flight is stopped too.
  std::optional<SerialTurns::Deadline> deadline;

  [[nodiscard]] static Ending disconnect() { return {}; }
  // A disconnect as the program quits.
  [[nodiscard]] static Ending quit(SerialTurns::Deadline deadline) {
    Ending e;
    e.deadline = deadline;
    return e;
  }
  [[nodiscard]] static Ending exit(SerialTurns::Deadline deadline) {
    Ending e;
    e.kind = Kind::exit;
    e.deadline = deadline;
    return e;
  }
  [[nodiscard]] static Ending failed(std::uint64_t generation, std::string server_id,
                                     std::string error) {
    Ending e;
    e.kind = Kind::failed;
    e.generation = generation;
    e.error = std::move(error);
    e.server_id = std::move(server_id);
    return e;
  }
  [[nodiscard]] static Ending dropped(std::uint64_t generation, std::string error,
                                      bool keep_details, std::string why = {}) {
    Ending e;
    e.kind = Kind::dropped;
    e.generation = generation;
    e.error = std::move(error);
    e.keep_details = keep_details;
    e.why = std::move(why);
    return e;
  }
  [[nodiscard]] static Ending lifted(std::uint64_t generation) {
    Ending e;
    e.kind = Kind::lifted;
    e.generation = generation;
    return e;
  }
};

// Ends the connection in one order: the state changed and the generation raised (under the
// mutex), a starting core killed, the system proxy given back, the tunnel closed (kept blocking
// when a failure leaves the kill switch engaged; for a teardown only while no newer start holds
// it), the core stopped, the settings saved and the state published. False, with nothing done,
// when the connection of `ending.generation` is no longer current.
bool end_connection(App app, Ending ending);

// end_connection on the blocking pool: the main thread never waits behind another operation's
// turn.
asio::awaitable<bool> end_connection_off_loop(App app, Ending ending);

}  // namespace pavrin
