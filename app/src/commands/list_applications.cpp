// "list_applications": the running or installed applications, as name and path pairs.

#include "commands/blocking_step.h"
#include "commands/command_args.h"
#include "commands/command_table.h"
#include "macos/applications.h"

namespace pavrin::command {
namespace {
asio::awaitable<void> run_list_applications(App app, shell::CommandCall call) {
  auto source = CommandArgs(call.name, call.args).string("source");
  if (!source) {
    call.reply.reject(source.error());
    co_return;
  }
  auto step = [source = std::move(*source),
               folders = ApplicationFolders{app.state().system_root, home_from_environment()},
               log = app.state().log] { return collect_applications(source, folders, log.get()); };
  const Result<Json> result = co_await run_blocking_step(app.runtime(), std::move(step));
  answer(call.reply, result);
}
}  // namespace
const CommandInfo list_applications = task_command("list_applications", run_list_applications);
}  // namespace pavrin::command
