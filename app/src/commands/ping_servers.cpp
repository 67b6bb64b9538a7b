// "ping_servers": one latency round over every server.

#include "commands/command_table.h"
#include "engine/ping_round.h"

namespace pavrin::command {
namespace {
asio::awaitable<void> run_ping_servers(App app, shell::CommandCall call) {
  // A round that already runs makes this one end at once; the answer is null either way.
  co_await ping_round(app);
  call.reply.resolve(nullptr);
}
}  // namespace
const CommandInfo ping_servers = task_command("ping_servers", run_ping_servers);
}  // namespace pavrin::command
