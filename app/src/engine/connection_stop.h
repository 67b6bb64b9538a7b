#pragma once
// Ending a connection as the user or the program's end asks (the connection's owner,
// engine/connection_owner.h, does the ending), and the health check's server-down flag. All
// take the state mutex themselves; call them without it.

#include <cstdint>
#include <optional>

#include "runtime/serial_turns.h"
#include "state/app.h"

namespace pavrin {

// The user's disconnect: the connection "off" and the machine given back. With `deadline` (a
// quit) every wait ends by it, and a tunnel start in flight is stopped too. Blocks the calling
// thread: the main thread uses end_connection_off_loop.
void stop_connection(App app, std::optional<SerialTurns::Deadline> deadline = std::nullopt);

// The machine given back as the program ends, every wait by the exit's deadline
// (`AppState::exit_deadline`); logs "exit" and saves the settings, publishes nothing.
void end_at_exit(App app);

// Sets `server_down` of the connection of `generation` and says so; nothing when the
// connection has changed or the flag already has that value.
void set_server_down(App app, std::uint64_t generation, bool down);

}  // namespace pavrin
