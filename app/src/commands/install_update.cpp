// "install_update": null once the bundle is replaced, else "no_update" or the error text.

#include "commands/command_table.h"
#include "commands/self_update.h"

namespace pavrin::command {
namespace {
asio::awaitable<void> run_install_update(App app, shell::CommandCall call) {
  const Result<void> installed = co_await pavrin::install_update(app);
  if (!installed) {
    call.reply.reject(installed.error());
  } else {
    call.reply.resolve(nullptr);
  }
}
}  // namespace
const CommandInfo install_update = task_command("install_update", run_install_update);
}  // namespace pavrin::command
