#pragma once
// The system proxy's one owner: the user's backup (`Settings::proxy_backup`, kept in
// "settings.json"), the mark that the proxy is the application's with its port and the
// connection it was set for (`proxy_marked`, `proxy_port`, `proxy_generation`), and every
// networksetup write.
//
// How callers wait: every operation takes its turn on `AppState::proxy_turns`, first come first
// served, and reads the backup, the mark, the port and the generation in its turn, never before
// it: a give-back asked while a set runs gives back what that set wrote. An operation for a
// connection that is no longer the current one when its turn comes writes nothing. All block the
// calling thread; call them without the state mutex, which is held across blocking work here
// only while a missing backup is read (so that two callers never both take one).
//
// No write changes the Mac's proxy settings before their backup is on disk: an operation whose
// save fails writes nothing and reports the save's error text. The backup stays until a
// give-back has left every service the user's own again; a give-back that fails half-way keeps
// it with the mark and the port, and the next give-back (or the next start) writes it back
// wherever a service still holds the local proxy or what that give-back left of it. A set
// finishes such a pending give-back before it takes a fresh backup, so that a value the user
// set by hand meanwhile is never overwritten by the old one; otherwise a set never replaces a
// backup that is still held (an earlier connection's proxy may be in place).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "macos/network.h"
#include "pavrin/result.h"
#include "runtime/serial_turns.h"
#include "state/app.h"

namespace pavrin {

// Points the system proxy at `port` for the connection of `generation`: the backup taken and
// saved first when none is held, the proxy marked as that connection's. None, with nothing
// written, when that connection had already ended when its turn came; an error text, with
// nothing more written, when the backup could not be saved or a pending give-back could not
// be finished.
[[nodiscard]] std::optional<Result<ProxyApplyResult>> set_system_proxy_for(App app,
                                                                           std::uint64_t generation,
                                                                           std::uint16_t port);

enum class GiveBackWhen : std::uint8_t {
  backup_held,  // whenever a backup is held
  marked,       // only when this application has set the proxy (a tunnel replaces it)
};

// Gives the user's settings back from the held backup and, when every write succeeded, drops
// the backup and the mark and saves the settings. False when `deadline` passed before the
// turn came: the backup then stays for the next start. The networksetup calls end by
// `deadline` too: one still running then is killed, and the backup stays.
bool give_back_system_proxy(App app, GiveBackWhen when = GiveBackWhen::backup_held,
                            std::optional<SerialTurns::Deadline> deadline = std::nullopt);

// A dead local proxy beside the tunnel of the connection of `generation` switched off: every
// proxy of every active service, a backup on disk first when none is held. Read again in the
// owner's turn: none, with nothing written, when that connection has ended or the proxy no
// longer points at a dead local port (a give-back before it may have put the user's back).
struct SwitchedOff {
  std::string before;                        // the proxy it found
  Result<std::vector<std::string>> written;  // the write failures, or the save's error text
};
[[nodiscard]] std::optional<SwitchedOff> switch_off_system_proxy_for(App app,
                                                                     std::uint64_t generation);

// The user's request to have the system proxy back, for the connection of `generation`, decided
// in the owner's turn: with the mark of that very connection the proxy is pointed at the marked
// port again; else, with a tunnel's lease held, every proxy is switched off.
struct Reclaimed {
  enum class Kind : std::uint8_t {
    gone,          // neither applies, or the connection ended: nothing written
    set,           // `port` and `applied`
    switched_off,  // `before`, `after` and `errors`
    not_saved,     // `error`: the backup could not be saved, nothing written
  };
  Kind kind = Kind::gone;
  std::uint16_t port = 0;
  ProxyApplyResult applied;
  std::string before;
  std::string after;
  std::vector<std::string> errors;
  std::string error;
};
[[nodiscard]] Reclaimed reclaim_system_proxy(App app, std::uint64_t generation);

// What the start's recovery leaves for this run: a backup it kept (a service still holds the
// dead local proxy) is a give-back still pending, as after one that failed, so the next set
// finishes it before it takes a fresh backup instead of adopting one the user may have changed
// since. Before the state is shared, or with the state mutex held.
void adopt_recovered_backup(InnerState& inner, ProxyRecovery recovered);

}  // namespace pavrin
