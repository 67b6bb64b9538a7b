#pragma once
// Ending a connection: disconnect, the machine given back at exit, and the health check's
// server-down flag. All take the state mutex themselves; call them without it.

#include <cstdint>
#include <optional>

#include "runtime/serial_turns.h"
#include "state/app.h"

namespace pavrin {

// Raises the generation, resets the connection to "off", gives the system proxy back (after a
// set under way; its turn and its networksetup calls end by `deadline`), closes the tunnel it ended
// with (also a kill-switch block), stops the core, saves and publishes.
void stop_connection(App app, std::optional<SerialTurns::Deadline> deadline = std::nullopt);

// The machine given back as the program ends: the system proxy (the owner's turn and the
// networksetup calls end by the exit's deadline, `AppState::exit_deadline`), the tunnel and the
// core; logs "exit" and saves the settings. Neither raises the generation nor publishes.
void end_at_exit(App app);

// Sets `server_down` of the connection of `generation` and says so; nothing when the
// connection has changed or the flag already has that value.
void set_server_down(App app, std::uint64_t generation, bool down);

}  // namespace pavrin
