#pragma once
// The command dispatcher: the nineteen commands of the page, the bodies of those that
// complete at once, and the frame of those that run as tasks.

#include <array>
#include <string_view>

#include <asio/awaitable.hpp>

#include "main/app.h"

namespace pavrin {

enum class CommandRun {
  at_once,  // runs inside the dispatcher on the main thread and answers before it returns
  task,     // one task per call on the runtime; the task answers when it ends
};

struct CommandInfo {
  std::string_view name;
  CommandRun run;
};

// Names match exactly, byte for byte.
[[nodiscard]] const CommandInfo* find_command(std::string_view name);

// The shell's command handler. False for any other name: the shell then answers with its own
// error. For a command it has answered (at once) or started the command's task.
bool dispatch_command(App app, shell::CommandCall& call);

// The at-once bodies.
[[nodiscard]] Json get_state(App app);
[[nodiscard]] Json get_sub_url(App app);
void disconnect(App app);
[[nodiscard]] Result<Json> remove_subscription(App app);
void window_close(App app);
void quit_app(App app);

// The task frame: the task reads its own arguments and answers exactly once.
asio::awaitable<void> command_task(App app, shell::CommandCall call);

}  // namespace pavrin
