// "disconnect": the connection ends and the machine is given back, on the main thread.

#include "commands/command_table.h"
#include "engine/connection_stop.h"

namespace pavrin::command {
namespace {
void run_disconnect(App app, shell::CommandCall& call) {
  stop_connection(app);
  call.reply.resolve(nullptr);
}
}  // namespace
const CommandInfo disconnect = at_once_command("disconnect", run_disconnect);
}  // namespace pavrin::command
