// Connect with failover: which servers a run tries, in which order, how many, and what it
// records when it gives up. Dead servers are VPN servers that refuse every CONNECT.

#include "engine_fixture.h"

namespace pavrin {
namespace {

using testing::EngineTest;
using testing::TestServer;

class ConnectWithFailoverTest : public EngineTest {
 protected:
  // The servers the run tried, in order, from its "connecting to" lines.
  std::vector<std::string> tried() {
    std::vector<std::string> out;
    for (const std::string& line : app_lines()) {
      const std::string prefix = "connecting to Server ";
      if (line.starts_with(prefix)) {
        // Takes the id up to the next space. From "connecting to Server de1 ..." this yields
        // "de1". If no space follows, find returns npos and substr keeps the rest of the line.
        out.push_back(line.substr(prefix.size(), line.find(' ', prefix.size()) - prefix.size()));
      }
    }
    return out;
  }
  using Ids = std::vector<std::string>;
};

TEST_F(ConnectWithFailoverTest, FailsOverWithinTheGroupAndStopsAtTheBudget) {
  struct Case {
    const char* name;
    std::vector<TestServer> servers;
    std::optional<std::string> server_id;
    std::optional<std::string> group;
    Ids excluded;
    bool failover_task;
    Ids tried;
    std::optional<std::string> error;
    std::vector<std::string> lines;  // logged at least once
  };
  // Each case's error is nullopt for a connect that ends on, and tried lists the expected order.
  // An ordinary connect stops after three tries (de4 and fr1 stay untouched). The failover task
  // skips excluded de1 and the LTE server and stops after five dead servers, so the live us1 is
  // never reached.
  const std::vector<Case> cases = {
      {"the next server of the same country answers",
       {{.id = "de1", .dead = true}, {.id = "fr1", .country = "FR"}, {.id = "de2"}},
       std::nullopt,
       "DE",
       {},
       false,
       {"de1", "de2"},
       std::nullopt,
       {"trying the next server in DE"}},
      {"the fastest server's run names any country as where it goes next",
       {{.id = "de1", .dead = true}, {.id = "de2"}},
       std::nullopt,
       "*",
       {},
       false,
       {"de1", "de2"},
       std::nullopt,
       {"trying the next fastest server in any country"}},
      {"an ordinary connect stops after three attempts even with other countries alive",
       {{.id = "de1", .dead = true},
        {.id = "de2", .dead = true},
        {.id = "de3", .dead = true},
        {.id = "de4"},
        {.id = "fr1", .country = "FR"}},
       std::nullopt,
       "DE",
       {},
       false,
       {"de1", "de2", "de3"},
       "server_unreachable",
       {}},
      {"the failover task goes on in any group, never an LTE-bypass server, five at most",
       {{.id = "de1"},
        {.id = "lte", .country = "RU", .lte = true},
        {.id = "fr1", .country = "FR", .dead = true},
        {.id = "nl1", .country = "NL", .dead = true},
        {.id = "se1", .country = "SE", .dead = true},
        {.id = "fi1", .country = "FI", .dead = true},
        {.id = "pl1", .country = "PL", .dead = true},
        {.id = "us1", .country = "US"}},
       std::nullopt,
       "DE",
       {"de1"},
       true,
       {"fr1", "nl1", "se1", "fi1", "pl1"},
       "server_unreachable",
       {"no working server left in this country, trying other countries"}},
      {"an explicit server is tried alone",
       {{.id = "de1", .dead = true}, {.id = "de2"}},
       "de1",
       std::nullopt,
       {},
       false,
       {"de1"},
       "server_unreachable",
       {}},
      {"without id or group the last server comes first, then its group (LTE)",
       {{.id = "de1"},
        {.id = "lte1", .country = "RU", .lte = true, .dead = true},
        {.id = "lte2", .country = "RU", .lte = true}},
       std::nullopt,
       std::nullopt,
       {},
       false,
       {"lte1", "lte2"},
       std::nullopt,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mark_log();
    subscribe(c.servers);
    // Set before every case, but only the case with neither id nor group depends on it: that run
    // starts from lte1, then moves through lte1's LTE group.
    inner()->settings.last_server = "lte1";

    // The failover_task flag is what allows leaving the requested group once it runs out of
    // servers.
    EXPECT_EQ(connect(c.server_id, c.group, c.excluded, c.failover_task), c.error);

    EXPECT_EQ(tried(), c.tried);
    for (const std::string& line : c.lines) EXPECT_TRUE(logged(line)) << line;
    const ConnectionState state = conn();
    if (c.error) {
      EXPECT_EQ(state.status, ConnStatus::error);
      EXPECT_EQ(state.error, c.error);
      // On failure the state still names the last server tried, not the first.
      EXPECT_EQ(state.server_id, c.tried.back());
    } else {
      EXPECT_EQ(state.status, ConnStatus::on);
      EXPECT_EQ(state.server_id, c.tried.back());
    }
    if (c.server_id) {
      // An explicit server id never falls through to another server, so no "trying ..." line may
      // appear at all.
      EXPECT_EQ(count_logged("trying"), 0u);
    }
    // One failed sample per dead server tried.
    for (const std::string& id : c.tried) {
      // Every tried server except the last must have failed. The last failed only if the run ended
      // in an error. Example: de1, de2 with no error gives de1 dead and de2 alive.
      const bool dead = id != c.tried.back() || c.error.has_value();
      const auto h = inner()->ping_history;
      EXPECT_EQ(h.count(id), dead ? 1u : 0u) << id;
      if (dead) {
        // A dead server gets exactly one sample, and it is empty, meaning no latency was measured.
        EXPECT_EQ(h.at(id), (std::deque<LatencySample>{std::nullopt})) << id;
      }
    }
    stop_connection(app());
    expect_no_core_left();
    // Cleared so that the next case's history counts start from nothing.
    inner()->ping_history.clear();
  }
}

TEST_F(ConnectWithFailoverTest, NoServerToChooseChangesNothing) {
  struct Case {
    const char* name;
    bool subscribed;
    std::optional<std::string> server_id;
    std::optional<std::string> group;
  };
  // Each case fails to find a server: no subscription, a group with no members, or an id not in
  // the list.
  for (const Case& c : {Case{"no subscription", false, std::nullopt, std::nullopt},
                        Case{"a group without servers", true, std::nullopt, "JP"},
                        Case{"an unknown server", true, "nope", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    if (c.subscribed) subscribe({{.id = "de1"}});
    EXPECT_EQ(connect(c.server_id, c.group), "no_server");
    // A "no_server" result must leave no trace: default state, no log lines, no state event, and a
    // generation that never advanced.
    EXPECT_EQ(conn(), ConnectionState{});
    EXPECT_TRUE(log_messages().empty());
    EXPECT_TRUE(desktop_.emitted("state").empty());
    EXPECT_EQ(inner()->generation, 0u);
  }
}

TEST_F(ConnectWithFailoverTest, AFailureAfterAnOpenConnectionGivesTheProxyBack) {
  subscribe({{.id = "de1"}, {.id = "de2", .dead = true}});
  // The user's own proxy, taken before any connection changes it.
  const ProxyBackup users = snapshot_system_proxy(mac_.root());
  ASSERT_EQ(connect("de1"), std::nullopt);
  // Confirms the first connect really replaced the proxy, so the later restore is a real check.
  ASSERT_NE(snapshot_system_proxy(mac_.root()), users);

  // Switching to a dead server: the old core is stopped, the final failure gives the proxy
  // that the first connection set back to the user.
  EXPECT_EQ(connect("de2"), "server_unreachable");
  // The restored proxy must equal the user's original, compared via its JSON form.
  EXPECT_EQ(proxy_backup_to_json(snapshot_system_proxy(mac_.root())), proxy_backup_to_json(users));
  // Once the proxy is given back, the stored backup and the in-memory mark are both cleared.
  EXPECT_TRUE(settings_file()["proxy_backup"].is_null());
  EXPECT_FALSE(inner()->proxy_marked);
  EXPECT_EQ(conn().status, ConnStatus::error);
  // The error state must not leave the connection marked as blocked.
  EXPECT_FALSE(conn().blocked);
  expect_no_core_left();
}

}  // namespace
}  // namespace pavrin
