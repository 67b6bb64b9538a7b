// "check_for_updates": the version of a newer release, null, or the check's error text.

#include "commands/command_table.h"
#include "commands/self_update.h"
#include "update/build_updater.h"
#include "update/update_url.h"

namespace pavrin::command {
namespace {
asio::awaitable<void> run_check_for_updates(App app, shell::CommandCall call) {
  // Asked for, a check without an endpoint is refused as the installation is: null would tell
  // the page that the running version is the latest, and nothing was asked.
  if (!update_url_from_environment()) {
    auto source = updater_source_for_this_app();
    if (!source) {
      call.reply.reject(source.error());
      co_return;
    }
    auto updater = build_updater(*source, std::nullopt);
    call.reply.reject(updater ? std::string("no update endpoint") : updater.error());
    co_return;
  }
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
