// "check_for_updates": the version of a newer release, null, or the check's error text.

#include "commands/command_table.h"
#include "commands/self_update.h"

namespace pavrin::command {
namespace {
asio::awaitable<void> run_check_for_updates(App app, shell::CommandCall call) {
  const Result<std::optional<std::string>> found = co_await check_update(app);
  if (!found) {
    call.reply.reject(found.error());
  } else if (*found) {
    call.reply.resolve(**found);
  } else {
    call.reply.resolve(nullptr);
  }
}
}  // namespace
const CommandInfo check_for_updates = task_command("check_for_updates", run_check_for_updates);
}  // namespace pavrin::command
