// "get_sub_url": the stored subscription link, or null.

#include "commands/command_table.h"

namespace pavrin::command {
namespace {
void run_get_sub_url(App app, shell::CommandCall& call) {
  Json url = nullptr;
  {
    auto inner = app.state().inner.lock();
    if (inner->subscription) url = inner->subscription->url;
  }
  call.reply.resolve(url);
}
}  // namespace
const CommandInfo get_sub_url = at_once_command("get_sub_url", run_get_sub_url);
}  // namespace pavrin::command
