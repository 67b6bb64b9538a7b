#include <utility>

#include "engine/connect.h"
#include "engine/connect_server.h"
#include "engine/connection_owner.h"
#include "state/latency.h"
#include "state/server_choice.h"

namespace pavrin {
namespace {

// The first candidate: an explicit server alone; else the group given; else the group of the
// last server with that server first, or "*" without one.
struct Candidate {
  std::optional<std::string> server_id;
  std::optional<std::string> group;
  bool failover = true;
};

Candidate first_candidate(App app, std::optional<std::string> server_id,
                          std::optional<std::string> group) {
  if (server_id) return {std::move(server_id), std::nullopt, false};
  if (group) return {std::nullopt, std::move(group), true};
  auto inner = app.state().inner.lock();
  const auto& last = inner->settings.last_server;
  if (last && inner->subscription) {
    for (const Server& s : inner->subscription->servers) {
      if (s.id == *last) return {s.id, s.lte ? std::string("LTE") : s.country, true};
    }
  }
  return {std::nullopt, std::string("*"), true};
}

// What to try after a failed attempt, chosen only while the failed attempt's generation is
// still the current one.
enum class Next : std::uint8_t { none, same_group, any_group };

Next next_candidate(App app, const ConnectFailure& f, const std::optional<std::string>& group,
                    const std::vector<std::string>& excluded, bool from_failover_task) {
  auto inner = app.state().inner.lock();
  if (!is_current(*inner, f.generation)) return Next::none;
  if (select_server(*inner, std::nullopt, group, excluded)) return Next::same_group;
  if (from_failover_task && select_server(*inner, std::nullopt, "*", excluded)) {
    return Next::any_group;
  }
  return Next::none;
}

bool any_server_left(App app, const std::vector<std::string>& excluded) {
  auto inner = app.state().inner.lock();
  return select_server(*inner, std::nullopt, "*", excluded).has_value();
}

void switch_to_any_group(App app, Candidate& candidate) {
  candidate.server_id.reset();
  candidate.group = "*";
  log_message(app.state(), "no working server left in this country, trying other countries");
}

// The run gives up: "error" with the failure, the system proxy given back, the tunnel it ended
// with closed (kept blocking when the kill switch is engaged). None when a newer step took
// over.
std::optional<std::string> record_final_failure(App app, const ConnectFailure& f) {
  if (!end_connection(app, Ending::failed(f.generation, f.server_id, f.error))) {
    return std::nullopt;
  }
  return f.error;
}

}  // namespace

std::string server_label(App app, std::string_view server_id) {
  auto inner = app.state().inner.lock();
  if (inner->subscription) {
    for (const Server& s : inner->subscription->servers) {
      if (s.id == server_id) return s.remark + " (" + s.protocol + ")";
    }
  }
  return std::string(server_id);
}

asio::awaitable<std::optional<std::string>> connect_with_failover(
    App app, std::optional<std::string> server_id, std::optional<std::string> group,
    std::vector<std::string> excluded, bool from_failover_task) {
  Candidate candidate = first_candidate(app, std::move(server_id), std::move(group));
  const std::size_t budget = excluded.size() + (from_failover_task ? 4 : 2);
  for (;;) {
    ConnectOutcome outcome =
        co_await connect_server(app, candidate.server_id, candidate.group, excluded);
    if (outcome.kind == ConnectOutcome::Kind::connected ||
        outcome.kind == ConnectOutcome::Kind::superseded) {
      co_return std::nullopt;
    }
    if (outcome.kind == ConnectOutcome::Kind::no_candidate) {
      // The failover task goes on in any country also when none is left in the failed
      // server's own.
      if (from_failover_task && candidate.group != "*" && any_server_left(app, excluded)) {
        switch_to_any_group(app, candidate);
        continue;
      }
      co_return outcome.failure.error;
    }

    const ConnectFailure& f = outcome.failure;
    log_owned_message(app.state(), server_label(app, f.server_id) + " failed: " + f.error);
    const bool unreachable = f.error == "server_unreachable";
    if (unreachable) {
      auto inner = app.state().inner.lock();
      record_latency_sample(inner->ping_history, f.server_id, std::nullopt);
    }
    if (candidate.failover && unreachable && excluded.size() < budget) {
      excluded.push_back(f.server_id);
      const Next next = next_candidate(app, f, candidate.group, excluded, from_failover_task);
      if (next == Next::same_group) {
        // The group "*" is every country: the line says where the next attempt may go.
        const std::string& where = candidate.group.value_or("*");
        log_owned_message(app.state(), where == "*"
                                           ? "trying the next fastest server in any country"
                                           : "trying the next server in " + where);
        candidate.server_id.reset();
        continue;
      }
      if (next == Next::any_group && candidate.group != "*") {
        switch_to_any_group(app, candidate);
        continue;
      }
    }
    co_return record_final_failure(app, f);
  }
}

asio::awaitable<void> reconnect_task(App app, std::optional<std::string> server_id) {
  (void)co_await connect_with_failover(app, std::move(server_id), std::nullopt, {}, false);
}

}  // namespace pavrin
