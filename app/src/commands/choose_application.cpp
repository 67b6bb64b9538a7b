// "choose_application": the user picks a program in the picker tool's open panel; its path,
// or null when cancelled.

#include "commands/blocking_step.h"
#include "commands/command_table.h"
#include "commands/picker_tool.h"
#include "macos/application_picker.h"

namespace pavrin::command {
namespace {
asio::awaitable<void> run_choose_application(App app, shell::CommandCall call) {
  auto step = [tool = find_picker_tool()] { return run_application_picker(tool); };
  const Result<Json> result = co_await run_blocking_step(app.runtime(), std::move(step));
  answer(call.reply, result);
}
}  // namespace
const CommandInfo choose_application = task_command("choose_application", run_choose_application);
}  // namespace pavrin::command
