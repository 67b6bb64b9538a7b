// "connect": {serverId, group}; null once connected, else the last attempt's error.

#include "engine/connect.h"
#include "commands/command_args.h"
#include "commands/command_table.h"

namespace pavrin::command {
namespace {
asio::awaitable<void> run_connect(App app, shell::CommandCall call) {
  const CommandArgs args(call.name, call.args);
  auto server_id = args.optional_string("serverId");
  if (!server_id) {
    call.reply.reject(server_id.error());
    co_return;
  }
  auto group = args.optional_string("group");
  if (!group) {
    call.reply.reject(group.error());
    co_return;
  }
  std::optional<std::string> error =
      co_await connect_with_failover(app, std::move(*server_id), std::move(*group), {}, false);
  if (error) {
    call.reply.reject(*error);
  } else {
    call.reply.resolve(nullptr);
  }
}
}  // namespace
const CommandInfo connect = task_command("connect", run_connect);
}  // namespace pavrin::command
