#pragma once
// The timers that setup starts; each runs until the runtime ends it or its work is done.

#include <filesystem>
#include <optional>

#include <asio/awaitable.hpp>

#include "commands/task_steps.h"
#include "state/app.h"

namespace pavrin {

// The first update check a while after start, then one per period.
asio::awaitable<void> update_check_timer(App app, TaskSteps steps = {});

// Every tick: a refresh when the stored subscription is older than its update interval, then
// the expiry notice.
asio::awaitable<void> subscription_refresh_timer(App app, TaskSteps steps = {});

// When the bundle's folder was locked at start: what an interrupted update left, looked at
// again once per retry period until that could be done.
asio::awaitable<void> interrupted_update_timer(App app,
                                               std::optional<std::filesystem::path> executable);

}  // namespace pavrin
