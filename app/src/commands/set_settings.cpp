// "set_settings": {patch} merged into the settings.

#include "commands/command_args.h"
#include "commands/command_table.h"
#include "commands/settings_patch.h"

namespace pavrin::command {
namespace {
void run_set_settings(App app, shell::CommandCall& call) {
  auto patch = CommandArgs(call.name, call.args).any("patch");
  if (!patch) {
    call.reply.reject(patch.error());
    return;
  }
  answer(call.reply, apply_settings_patch(app, *patch));
}
}  // namespace
const CommandInfo set_settings = at_once_command("set_settings", run_set_settings);
}  // namespace pavrin::command
