#pragma once
// The system proxy's one owner. Every backup, set, give-back and switch-off waits for its turn
// on `AppState::proxy_turns`, in the order asked, and reads the backup, the mark and the port
// in its turn, so a give-back asked while a set runs gives back what that set wrote. The
// backup stays in the settings (and "settings.json") until a give-back has succeeded; a set
// never replaces a backup that is still held. All block the calling thread; call them
// without the state mutex.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "macos/network.h"
#include "runtime/serial_turns.h"
#include "state/app.h"

namespace pavrin {

// Points the system proxy at `port` for the connection of `generation`: the backup taken and
// saved first when none is held, the proxy marked as the application's. None, with nothing
// written, when that connection had already ended when its turn came.
[[nodiscard]] std::optional<ProxyApplyResult> set_system_proxy_for(App app,
                                                                   std::uint64_t generation,
                                                                   std::uint16_t port);

enum class GiveBackWhen : std::uint8_t {
  backup_held,  // whenever a backup is held
  marked,       // only when this application has set the proxy (a tunnel replaces it)
};

// Gives the user's settings back from the held backup and, when every write succeeded, drops
// the backup and the mark and saves the settings. False when `deadline` passed before the
// turn came: the backup then stays for the next start.
bool give_back_system_proxy(App app, GiveBackWhen when = GiveBackWhen::backup_held,
                            std::optional<SerialTurns::Deadline> deadline = std::nullopt);

// Every proxy of every active service switched off, a backup stored first when none is held,
// for the connection of `generation` (none when it has ended): the write failures.
[[nodiscard]] std::optional<std::vector<std::string>> switch_off_system_proxy_for(
    App app, std::uint64_t generation);

}  // namespace pavrin
