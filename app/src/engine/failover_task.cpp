#include "engine/failover_task.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/connect.h"
#include "engine/connection_owner.h"
#include "state/language.h"
#include "state/notices.h"
#include "state/snapshot.h"

namespace pavrin {
namespace {

// The failed server's group ("LTE" or its country) while the report is current; none for a
// stale report. The inner optional is empty when the server is not in the subscription.
std::optional<std::optional<std::string>> group_of_current(App app, const FailureReport& r) {
  auto inner = app.state().inner.lock();
  if (!is_current(*inner, r.generation)) return std::nullopt;
  if (inner->subscription) {
    for (const Server& s : inner->subscription->servers) {
      if (s.id == r.server_id) return std::optional<std::string>(s.lte ? "LTE" : s.country);
    }
  }
  return std::optional<std::string>();
}

// The server of a connection that is on, when there is one.
std::optional<std::string> connected_server(App app) {
  auto inner = app.state().inner.lock();
  if (inner->conn.status != ConnStatus::on) return std::nullopt;
  return inner->conn.server_id;
}

asio::awaitable<void> handle_report(App app, FailureReport report) {
  const auto group = group_of_current(app, report);
  if (!group) co_return;
  const std::string old_name = server_name(app.state(), report.server_id);
  std::vector<std::string> excluded{report.server_id};
  const std::optional<std::string> error = co_await connect_with_failover(
      app, std::nullopt, group->value_or("*"), std::move(excluded), true);
  if (!error) {
    // A run that a newer step superseded shows nothing.
    if (auto now = connected_server(app)) {
      notify_event(app, notice::ServerSwitched{old_name, server_name(app.state(), *now)});
    }
    co_return;
  }
  std::string lang;
  {
    auto inner = app.state().inner.lock();
    lang = inner->settings.lang;
  }
  notify_event(app, notice::Disconnected{std::string(servers_not_responding_text(lang))});
}

}  // namespace

std::string_view servers_not_responding_text(std::string_view lang) {
  return is_english(lang) ? "Servers are not responding." : "Серверы не отвечают.";
}

asio::awaitable<void> failover_task(App app, std::shared_ptr<FailureQueue> reports) {
  for (;;) {
    std::optional<FailureReport> report = co_await reports->receive();
    if (!report) co_return;
    co_await handle_report(app, std::move(*report));
  }
}

}  // namespace pavrin
