// "application_icons": PNG data URLs of executables' icons, drawn by the picker tool.

#include "commands/blocking_step.h"
#include "commands/command_args.h"
#include "commands/command_table.h"
#include "commands/picker_tool.h"
#include "macos/application_picker.h"

namespace pavrin::command {
namespace {
asio::awaitable<void> run_application_icons(App app, shell::CommandCall call) {
  auto paths = CommandArgs(call.name, call.args).strings("paths");
  if (!paths) {
    call.reply.reject(paths.error());
    co_return;
  }
  if (paths->size() > kMaxIconPaths) {
    call.reply.reject("Too many application icons");
    co_return;
  }
  auto step = [paths = std::move(*paths), tool = find_picker_tool()] {
    return load_application_icons(paths, tool);
  };
  const Result<Json> result = co_await run_blocking_step(app.runtime(), std::move(step));
  answer(call.reply, result);
}
}  // namespace
const CommandInfo application_icons = task_command("application_icons", run_application_icons);
}  // namespace pavrin::command
