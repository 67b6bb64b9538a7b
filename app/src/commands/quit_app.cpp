// "quit_app": the connection ends and the program exits with status 0.

#include "commands/command_table.h"
#include "engine/connection_stop.h"

namespace pavrin {

void quit_app(App app) {
  // A set of the system proxy under way finishes and is given back within the exit's deadline,
  // which the exit step and the runtime's end share; past it the backup stays on disk for the
  // next start.
  stop_connection(app, app.state().exit_deadline());
  app.desktop().exit(0);
}

namespace command {
namespace {
void run_quit_app(App app, shell::CommandCall& call) {
  // Answered first: once the loop ends, no answer reaches the page.
  call.reply.resolve(nullptr);
  pavrin::quit_app(app);
}
}  // namespace
const CommandInfo quit_app = at_once_command("quit_app", run_quit_app);
}  // namespace command

}  // namespace pavrin
