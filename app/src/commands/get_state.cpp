// "get_state": the whole snapshot.

#include "commands/command_table.h"
#include "state/snapshot.h"

namespace pavrin {

Json get_state(App app) {
  return state_json(app.state());
}

namespace command {
namespace {
void run_get_state(App app, shell::CommandCall& call) {
  call.reply.resolve(pavrin::get_state(app));
}
}  // namespace
const CommandInfo get_state = at_once_command("get_state", run_get_state);
}  // namespace command

}  // namespace pavrin
