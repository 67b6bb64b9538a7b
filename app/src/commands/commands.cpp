#include "commands/commands.h"

#include <algorithm>
#include <array>

#include "commands/command_table.h"

namespace pavrin {
namespace {

const std::array<const CommandInfo*, 19> kCommands = {
    &command::get_state,
    &command::get_sub_url,
    &command::get_logs,
    &command::disconnect,
    &command::remove_subscription,
    &command::set_settings,
    &command::window_close,
    &command::quit_app,
    &command::check_for_updates,
    &command::add_subscription,
    &command::refresh_subscription,
    &command::connect,
    &command::ping_servers,
    &command::reclaim_proxy,
    &command::install_update,
    &command::install_service,
    &command::choose_application,
    &command::list_applications,
    &command::application_icons,
};

}  // namespace

void answer(const shell::Reply& reply, const Result<Json>& result) {
  if (result) {
    reply.resolve(*result);
  } else {
    reply.reject(result.error());
  }
}

const CommandInfo* find_command(std::string_view name) {
  const auto it = std::find_if(kCommands.begin(), kCommands.end(),
                               [&](const CommandInfo* c) { return c->name == name; });
  return it == kCommands.end() ? nullptr : *it;
}

bool dispatch_command(App app, shell::CommandCall& call) {
  const CommandInfo* command = find_command(call.name);
  if (command == nullptr) return false;
  if (command->run == CommandRun::at_once) {
    command->at_once(app, call);
  } else {
    app.runtime().spawn(command->task(app, call));
  }
  return true;
}

}  // namespace pavrin
