#pragma once
// Ending a connection: disconnect, closing the tunnel, giving the system proxy back, and
// saving the settings. All take the state mutex themselves; call them without it.

#include <cstdint>
#include <optional>

#include "runtime/serial_turns.h"
#include "state/app.h"

namespace pavrin {

// Raises the generation, resets the connection to "off", gives the system proxy back (after a
// set under way, waiting for its turn until `deadline`), closes the tunnel (also a kill-switch
// block), stops the core, saves and publishes.
void stop_connection(App app, std::optional<SerialTurns::Deadline> deadline = std::nullopt);

// The machine given back as the program ends: the system proxy (waiting for the owner's turn
// until `deadline`, by default the exit limit of the timings from now), the tunnel and the
// core; logs "exit" and saves the settings. Neither raises the generation nor publishes.
void end_at_exit(App app, std::optional<SerialTurns::Deadline> deadline = std::nullopt);

// Logged when a tunnel goes on blocking traffic without the application's lease.
inline constexpr const char* kKillSwitchBlockedText =
    "kill switch: internet blocked until Pavrin connects again or is disconnected";

// block false: the helper's "stop" when a tunnel was held or a block was in force.
// block true: lets go of the lease only, so the kill switch keeps blocking.
void close_tunnel(App app, bool block);

// Gives the user's proxy settings back from the backup; nothing without one. False when a
// write failed. Only the system proxy's owner calls it, in its turn.
bool restore_system_proxy(App app, std::optional<ProxyBackup> backup, bool marked,
                          std::uint16_t port);

// Writes "settings.json" from a copy of the live settings; errors are dropped.
void save_settings(App app);
// The same, with the writer's error text on failure.
[[nodiscard]] Status store_settings(App app);

// Sets `server_down` of the connection of `generation` and says so; nothing when the
// connection has changed or the flag already has that value.
void set_server_down(App app, std::uint64_t generation, bool down);

// Mode "tun", kill switch on, and a tunnel held or a block already in force. Called with the
// state mutex held.
[[nodiscard]] bool kill_switch_engaged(const InnerState& inner);

}  // namespace pavrin
