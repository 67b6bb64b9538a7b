// "disconnect": the connection ends and the machine is given back, off the main thread: the
// give-back may wait for another operation's turn at the system proxy or the helper, and the
// window and the signals are served meanwhile. Answered once done.

#include "commands/command_table.h"
#include "engine/connection_owner.h"

namespace pavrin::command {
namespace {
asio::awaitable<void> run_disconnect(App app, shell::CommandCall call) {
  (void)co_await end_connection_off_loop(app, Ending::disconnect());
  call.reply.resolve(nullptr);
}
}  // namespace
const CommandInfo disconnect = task_command("disconnect", run_disconnect);
}  // namespace pavrin::command
