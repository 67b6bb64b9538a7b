#include "main/commands.h"

#include <algorithm>

#include "main/command_args.h"
#include "main/logs.h"
#include "main/settings_patch.h"

namespace pavrin {
namespace {

constexpr std::array<CommandInfo, 19> kCommands = {{
    {"get_state", CommandRun::at_once},
    {"get_sub_url", CommandRun::at_once},
    {"get_logs", CommandRun::at_once},
    {"disconnect", CommandRun::at_once},
    {"remove_subscription", CommandRun::at_once},
    {"set_settings", CommandRun::at_once},
    {"window_close", CommandRun::at_once},
    {"quit_app", CommandRun::at_once},
    {"check_for_updates", CommandRun::task},
    {"add_subscription", CommandRun::task},
    {"refresh_subscription", CommandRun::task},
    {"connect", CommandRun::task},
    {"ping_servers", CommandRun::task},
    {"reclaim_proxy", CommandRun::task},
    {"install_update", CommandRun::task},
    {"install_service", CommandRun::task},
    {"choose_application", CommandRun::task},
    {"list_applications", CommandRun::task},
    {"application_icons", CommandRun::task},
}};

void answer(const shell::Reply& reply, const Result<Json>& result) {
  if (result) {
    reply.resolve(*result);
  } else {
    reply.reject(result.error());
  }
}

void run_at_once(App app, shell::CommandCall& call) {
  const std::string& name = call.name;
  const shell::Reply& reply = call.reply;
  if (name == "get_state") {
    reply.resolve(get_state(app));
  } else if (name == "get_sub_url") {
    reply.resolve(get_sub_url(app));
  } else if (name == "get_logs") {
    reply.resolve(get_logs(app));
  } else if (name == "disconnect") {
    disconnect(app);
    reply.resolve(nullptr);
  } else if (name == "remove_subscription") {
    answer(reply, remove_subscription(app));
  } else if (name == "set_settings") {
    auto patch = CommandArgs(name, call.args).any("patch");
    if (!patch) {
      reply.reject(patch.error());
      return;
    }
    answer(reply, apply_settings_patch(app, *patch));
  } else if (name == "window_close") {
    // Answered first: once the loop ends, no answer reaches the page.
    reply.resolve(nullptr);
    window_close(app);
  } else if (name == "quit_app") {
    reply.resolve(nullptr);
    quit_app(app);
  }
}

}  // namespace

const CommandInfo* find_command(std::string_view name) {
  const auto it = std::find_if(kCommands.begin(), kCommands.end(),
                               [&](const CommandInfo& c) { return c.name == name; });
  return it == kCommands.end() ? nullptr : &*it;
}

bool dispatch_command(App app, shell::CommandCall& call) {
  const CommandInfo* command = find_command(call.name);
  if (command == nullptr) return false;
  if (command->run == CommandRun::at_once) {
    run_at_once(app, call);
  } else {
    app.runtime().spawn(command_task(app, call));
  }
  return true;
}

}  // namespace pavrin
