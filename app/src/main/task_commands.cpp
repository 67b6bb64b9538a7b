// The frame of the commands that run as tasks, and their bodies as far as they exist. A body
// that has not landed yet still checks its arguments, then answers "not_built".

#include <optional>
#include <string>

#include "main/command_args.h"
#include "main/commands.h"
#include "main/connect.h"
#include "pings/ping_round.h"

namespace pavrin {
namespace {

constexpr std::string_view kNotBuilt = "not_built";

asio::awaitable<void> connect_task(App app, const shell::CommandCall& call) {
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

// The arguments of the bodies still to come; an empty text when they read.
std::string argument_error(const shell::CommandCall& call) {
  const CommandArgs args(call.name, call.args);
  if (call.name == "add_subscription") {
    auto url = args.string("url");
    if (!url) return url.error();
  } else if (call.name == "list_applications") {
    auto source = args.string("source");
    if (!source) return source.error();
  } else if (call.name == "application_icons") {
    auto paths = args.strings("paths");
    if (!paths) return paths.error();
  }
  return {};
}

}  // namespace

asio::awaitable<void> command_task(App app, shell::CommandCall call) {
  if (call.name == "connect") {
    co_await connect_task(app, call);
    co_return;
  }
  if (call.name == "ping_servers") {
    // A round that already runs makes this one end at once; the answer is null either way.
    co_await ping_round(app);
    call.reply.resolve(nullptr);
    co_return;
  }
  if (std::string error = argument_error(call); !error.empty()) {
    call.reply.reject(error);
    co_return;
  }
  call.reply.reject(kNotBuilt);
}

}  // namespace pavrin
