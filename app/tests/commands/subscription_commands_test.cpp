// "add_subscription" and "refresh_subscription" through the command table, against a loopback
// HTTPS subscription service that checks the device headers; the refresh's second attempt
// through the running core's SOCKS port.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "commands/commands.h"
#include "engine/engine_fixture.h"
#include "pavrin/testing/gate.h"
#include "store/subscription_file.h"

namespace pavrin::testing {
namespace {

// One answer of the service.
struct Answer {
  // The HTTP status the route sends: 200 unless a case sets another, such as 403 with the
  // device-limit header, or 404 to make a refresh fail.
  int status = 200;
  // Set on the response in order; servers_answer puts the usage, title and update-interval headers
  // here, and the device-limit case its flag.
  std::vector<std::pair<std::string, std::string>> headers;
  // Always sent as application/json whatever it holds, so "not json" and a bare JSON string reach
  // the client's parser unchanged and end in its "parse:" errors.
  std::string body;
};

// The service's core configuration of one server: a SOCKS outbound to a loopback "VPN server".
Json server_config(const std::string& remark, std::uint16_t vpn_port) {
  return {{"remarks", remark},
          {"outbounds",
           {{{"tag", "direct"}, {"protocol", "freedom"}},
            {{"tag", "proxy"},
             {"protocol", "socks"},
             {"settings", {{"servers", {{{"address", "127.0.0.1"}, {"port", vpn_port}}}}}}}}}};
}

// A loopback HTTPS subscription service, built on the fixture's CA, with one canned answer per
// token, a gate that can park the requests of one token, and helpers that dispatch commands
// through the command table and wait for their replies from another thread.
class SubscriptionCommandsTest : public EngineTest {
 protected:
  // The route is registered before start(). The default tokens are "ok" (two servers), "limit"
  // (403 with the device flag), "broken" (not JSON), "string" (a JSON string) and "empty" (an
  // empty array); any other token gets 404.
  SubscriptionCommandsTest() {
    // The capture is the token between "/api/sub/" and "/json", so the add test's pasted link with
    // spaces and a trailing "/json/" arrives as the target "/api/sub/ok/json" with token "ok".
    service_.routes().Get(R"(/api/sub/([^/]+)/json)",
                          [this](const httplib::Request& req, httplib::Response& res) {
                            // The device headers, as the service needs them to count devices.
                            const std::map<std::string, std::string> expected = {
                                {"Accept", "application/json"},
                                {"User-Agent", "Pavrin/0.2.13-macos.1 (macOS)"},
                                {"x-hwid", "0123456789abcdef0123456789abcdef"},
                                {"x-device-os", "macOS"},
                                {"x-ver-os", "14.5"},
                                {"x-device-model", "Test Mac"}};
                            // Each expected header must match exactly; the first mismatch answers
                            // 400 naming that header, so a success test fails as soon as the
                            // client's device headers drift.
                            for (const auto& [name, value] : expected) {
                              if (req.get_header_value(name) != value) {
                                res.status = 400;
                                res.set_content("bad header " + name, "text/plain");
                                return;
                              }
                            }
                            const std::string token = req.matches[1];
                            // Only the held token's requests park on the gate, before the mutex is
                            // taken, so answer() and other tokens' requests go on meanwhile; the
                            // gate's result is ignored.
                            if (token == held_token()) (void)held_.wait_open();
                            Answer a;
                            {
                              // The answer is copied under the lock and the response is built from
                              // the copy, so a test may replace a token's answer while another
                              // request is in flight.
                              std::lock_guard lock(mutex_);
                              auto it = answers_.find(token);
                              // A token with no answer gets 404, which an add reports as
                              // "http:404", as for link("missing").
                              if (it == answers_.end()) {
                                res.status = 404;
                                return;
                              }
                              a = it->second;
                            }
                            res.status = a.status;
                            for (const auto& [name, value] : a.headers) res.set_header(name, value);
                            res.set_content(a.body, "application/json");
                          });
    service_.start();
    answer("ok", servers_answer({"A", "B"}));
    answer("limit", {403, {{"x-hwid-max-reached", "TRUE"}}, "{}"});
    answer("broken", {200, {}, "not json"});
    answer("string", {200, {}, "\"hello\""});
    answer("empty", {200, {}, "[]"});
  }

  // Read under the mutex because the server's threads call it while the test may call hold().
  std::string held_token() {
    std::lock_guard lock(mutex_);
    return held_token_;
  }
  // Changes which token parks on held_; the default is "held", and the overlap test holds "base"
  // to park a refresh.
  void hold(std::string token) {
    std::lock_guard lock(mutex_);
    held_token_ = std::move(token);
  }

  // Replaces any earlier answer for the token; requests that come later get the new one.
  void answer(const std::string& token, Answer a) {
    std::lock_guard lock(mutex_);
    answers_[token] = std::move(a);
  }

  // Servers named by their remarks, each with a loopback "VPN server" of its own.
  Answer servers_answer(const std::vector<std::string>& remarks) {
    // The headers carry upload 10, download 20, total 1000, an expiry, the title and an update
    // interval of 6, which the add test reads back from the snapshot.
    Json body = Json::array();
    for (const std::string& remark : remarks) {
      auto& vpn = service_vpns_[remark];
      // A remark seen before keeps its first VPN server, so "A" in a later answer still points at
      // the same port.
      if (!vpn) vpn = std::make_unique<TestSocks5Server>();
      body.push_back(server_config(remark, vpn->port()));
    }
    return {200,
            {{"subscription-userinfo", "upload=10; download=20; total=1000; expire=1767225600"},
             {"profile-title", "Test VPN"},
             {"profile-update-interval", "6"}},
            body.dump()};
  }

  // The link without "/json": the stored url equals this form, and the request for it goes to this
  // path with "/json" appended.
  std::string link(const std::string& token) { return service_.url("/api/sub/" + token); }

  // Dispatches one call; its answer is waited for by the probe.
  void start(const std::string& name, Json args, ReplyProbe& probe) {
    // dispatch_command must accept the call; the reply arrives later through the probe, so start
    // returns at once and a test can start a second command while the first waits.
    shell::CommandCall c{"main", name, std::move(args), probe.reply()};
    ASSERT_TRUE(dispatch_command(app(), c));
  }
  // Empty when no reply came within 30 s; otherwise the success flag and the reply text.
  std::optional<std::pair<bool, std::string>> call(const std::string& name,
                                                   Json args = Json::object()) {
    ReplyProbe probe;
    start(name, std::move(args), probe);
    return probe.wait(30s);
  }
  // Used for calls expected to succeed; callers index the result as the state snapshot.
  Json value(const std::string& name, Json args = Json::object()) {
    return answer_value(call(name, std::move(args)), name);
  }
  // Used for calls expected to fail; the result is compared as the error text, such as
  // "device_limit".
  std::string error(const std::string& name, Json args = Json::object()) {
    return answer_error(call(name, std::move(args)), name);
  }

  // The payloads of the "sub_step" events in order: "fetch" then "servers" for a download that
  // parsed, "fetch" alone for one that failed.
  std::vector<std::string> sub_steps() {
    std::vector<std::string> out;
    for (const auto& e : desktop_.emitted("sub_step")) out.push_back(e.payload.get<std::string>());
    return out;
  }
  // Copied under the state lock; empty when there is no subscription.
  std::vector<Server> listed_servers() {
    auto in = inner();
    return in->subscription ? in->subscription->servers : std::vector<Server>{};
  }
  std::vector<std::string> server_names() {
    std::vector<std::string> out;
    for (const Server& s : listed_servers()) out.push_back(s.name);
    return out;
  }
  // Ids are assigned by the application, so tests look them up by name; empty when no server has
  // that name, and a subscription must be present.
  std::string server_id(const std::string& name) {
    auto in = inner();
    for (const Server& s : in->subscription->servers) {
      if (s.name == name) return s.id;
    }
    return {};
  }
  // Reads the file with the key the state holds, as a fresh start would; the overlap test expects
  // it empty exactly when no file exists.
  std::optional<Subscription> stored() {
    return load_subscription_file(state_->subscription_key, dir_.path());
  }
  // Waits up to 30 s for the latency round to end, so the fixture is not torn down under a running
  // round.
  bool round_over() {
    return eventually([&] { return !inner()->pinging; }, 30s, 10ms);
  }

  // Built from ca_ in the base fixture, before the constructor's body registers the route and
  // starts it.
  TestHttpsServer service_{ca_};
  Gate held_;  // holds the requests of one token
  std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::string held_token_ = "held";
  // Kept for the fixture's life, so the ports named in stored answers keep being served.
  std::map<std::string, std::unique_ptr<TestSocks5Server>> service_vpns_;
};

TEST_F(SubscriptionCommandsTest, AddStoresPublishesAnswersAndStartsALatencyRound) {
  // A sample and a last server for an id the new list lacks, to show that an add clears both.
  inner()->ping_history["gone"] = {12};
  inner()->settings.last_server = "gone";
  const Json snapshot = value("add_subscription", {{"url", "  " + link("ok") + "/json/ "}});

  EXPECT_EQ(sub_steps(), (std::vector<std::string>{"fetch", "servers"}));
  ASSERT_TRUE(snapshot["sub"].is_object());
  EXPECT_EQ(snapshot["sub"]["servers"].size(), 2u);
  EXPECT_EQ(snapshot["sub"]["servers"][0]["name"], "A");
  EXPECT_EQ(snapshot["sub"]["info"]["upload"], 10);
  EXPECT_EQ(snapshot["sub"]["info"]["download"], 20);
  EXPECT_EQ(snapshot["sub"]["info"]["total"], 1000);
  EXPECT_EQ(snapshot["sub"]["info"]["expire"], 1767225600);
  EXPECT_EQ(snapshot["sub"]["info"]["title"], "Test VPN");
  // The reply is built after the old samples went and before the new round reports any.
  EXPECT_EQ(snapshot["pings"], Json::object());
  EXPECT_EQ(snapshot["settings"]["last_server"], nullptr);
  EXPECT_TRUE(logged("subscription added: 2 servers"));
  EXPECT_EQ(settings_file()["last_server"], nullptr);

  // The normalised link was asked for once, with the device headers (a 400 otherwise).
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/sub/ok/json");
  const auto file = stored();
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->url, link("ok"));
  EXPECT_EQ(*file, *inner()->subscription);

  // Published before the answer: the page's copy holds the new list.
  const auto states = desktop_.emitted("state");
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back().payload["sub"]["servers"].size(), 2u);

  // The latency round that follows measures both servers through their VPN servers.
  EXPECT_TRUE(eventually([&] { return desktop_.emitted("ping").size() >= 2; }, 30s, 10ms));
  EXPECT_TRUE(round_over());
  auto in = inner();
  EXPECT_EQ(in->ping_history.count("gone"), 0u);
  EXPECT_EQ(in->ping_history.size(), 2u);
}

TEST_F(SubscriptionCommandsTest, AddFailuresAnswerTheirTextAndChangeNothing) {
  // Nothing listens on this port, so the last case fails at connect.
  const std::uint16_t closed = unused_loopback_port();
  struct Case {
    std::string url;
    std::string error;  // a text, or a prefix ending in ":"
  };
  // The first three are refused as invalid_url: plain http, no path, no scheme.
  const Case cases[] = {
      {"http://127.0.0.1/api/sub/ok", "invalid_url"},
      {"https://127.0.0.1", "invalid_url"},
      {"sub.example.net/api/sub/ok", "invalid_url"},
      {link("missing"), "http:404"},
      {link("limit"), "device_limit"},
      {link("broken"), "parse:"},
      {link("string"), "parse:unexpected body"},
      {link("empty"), "empty"},
      {"https://127.0.0.1:" + std::to_string(closed) + "/api/sub/ok", "network:connect"},
  };
  for (const Case& c : cases) {
    const std::size_t states = desktop_.emitted("state").size();
    const std::size_t steps = desktop_.emitted("sub_step").size();
    const std::string text = error("add_subscription", {{"url", c.url}});
    // A case ending in ":" is a prefix and needs some text after it, as the parser's wording
    // varies.
    if (c.error.back() == ':') {
      EXPECT_TRUE(text.starts_with(c.error) && text.size() > c.error.size())
          << c.url << " " << text;
    } else {
      EXPECT_EQ(text, c.error) << c.url;
    }
    const auto emitted = desktop_.emitted("sub_step");
    // Every case, even an invalid link, emits exactly one "fetch" and no "state": a failed add
    // publishes nothing.
    ASSERT_EQ(emitted.size(), steps + 1) << c.url;
    EXPECT_EQ(emitted.back().payload, "fetch") << c.url;
    EXPECT_EQ(desktop_.emitted("state").size(), states) << c.url;
  }
  EXPECT_FALSE(inner()->subscription.has_value());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "subscription.bin"));
  EXPECT_TRUE(app_lines().empty());  // nothing logged
}

TEST_F(SubscriptionCommandsTest, AStorageFailureLeavesTheStateAsItWas) {
  subscribe({{"X"}});
  inner()->settings.last_server = "X";
  // The keychain refuses a new key.
  keychain_.add_status = KeychainStatus::failure;
  // The keychain refuses the new key, so sealing fails after the download and parse.
  EXPECT_EQ(error("add_subscription", {{"url", link("ok")}}), "storage_keychain");
  keychain_.add_status.reset();
  // The file cannot replace what stands in its place.
  std::filesystem::create_directory(dir_ / "subscription.bin");
  const std::string text = error("add_subscription", {{"url", link("ok")}});
  EXPECT_TRUE(text.starts_with("storage:") && text.size() > 8) << text;

  // Both adds reached "servers": storage is the last step, and its failure leaves the list,
  // last_server and the log as they were.
  EXPECT_EQ(sub_steps(), (std::vector<std::string>{"fetch", "servers", "fetch", "servers"}));
  EXPECT_EQ(server_names(), std::vector<std::string>{"X"});
  EXPECT_EQ(inner()->settings.last_server, "X");
  EXPECT_TRUE(desktop_.emitted("state").empty());
  EXPECT_TRUE(app_lines().empty());
}

TEST_F(SubscriptionCommandsTest, AddWhileConnectedKeepsTheConnection) {
  subscribe({{"S1"}});
  ASSERT_EQ(connect("S1"), std::nullopt);
  // Kept to show that the add neither restarts the core nor moves its ports.
  const auto ports = core_ports();
  ASSERT_TRUE(ports.has_value());
  ASSERT_EQ(inner()->settings.last_server, "S1");

  const Json snapshot = value("add_subscription", {{"url", link("ok")}});
  EXPECT_EQ(snapshot["conn"]["status"], "on");
  EXPECT_EQ(snapshot["conn"]["server_id"], "S1");
  // last_server is cleared though the connection stays on S1.
  EXPECT_EQ(snapshot["settings"]["last_server"], nullptr);
  EXPECT_EQ(core_ports(), ports);
  EXPECT_EQ(fetch_site(ports->http).body, kSiteText);  // traffic still flows
  EXPECT_EQ(server_names(), (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(round_over());
}

TEST_F(SubscriptionCommandsTest, TwoAddsAtOnceTheLaterAskedWins) {
  // The default held token, so this add's download parks on held_ until it opens.
  answer("held", servers_answer({"C"}));
  ReplyProbe first;
  start("add_subscription", {{"url", link("held")}}, first);
  // The first add's request is in the handler before the second add starts.
  ASSERT_TRUE(held_.wait_for_waiters());

  // The second call runs while the first waits for its download.
  const Json second = value("add_subscription", {{"url", link("ok")}});
  EXPECT_EQ(second["sub"]["servers"].size(), 2u);
  EXPECT_FALSE(first.wait(0ms).has_value());

  // The first download ends last and is dropped: its answer shows what is stored.
  held_.open();
  auto a = first.wait(30s);
  ASSERT_TRUE(a && a->first) << (a ? a->second : "no answer");
  // The dropped download's reply still succeeds and shows the second add's two servers, not "C".
  EXPECT_EQ(Json::parse(a->second)["sub"]["servers"].size(), 2u);
  EXPECT_EQ(server_names(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(stored()->url, link("ok"));
  // One "subscription added" line: the dropped download logs nothing.
  EXPECT_EQ(count_logged("subscription added: "), 1u);
  EXPECT_TRUE(round_over());
}

TEST_F(SubscriptionCommandsTest, RefreshWithoutASubscription) {
  EXPECT_EQ(error("refresh_subscription"), "no_subscription");
  EXPECT_TRUE(app_lines().empty());
}

TEST_F(SubscriptionCommandsTest, RefreshKeepsTheHistoryOfServersThatRemain) {
  ASSERT_TRUE(value("add_subscription", {{"url", link("ok")}}).is_object());
  ASSERT_TRUE(round_over());
  const std::string a = server_id("A");
  const std::string b = server_id("B");
  {
    auto in = inner();
    in->ping_history.clear();
    // Set after the add's round, so only these samples are in the history.
    in->ping_history[a] = {40, 41};
    in->ping_history[b] = {50};
  }
  // "B" is replaced by "D"; "A" keeps its VPN server and id, so its samples should remain.
  answer("ok", servers_answer({"A", "D"}));
  mark_log();
  const std::size_t states = desktop_.emitted("state").size();

  const Json snapshot = value("refresh_subscription");
  EXPECT_EQ(snapshot["sub"]["servers"].size(), 2u);
  EXPECT_TRUE(logged("subscription updated: 2 servers"));
  EXPECT_GT(desktop_.emitted("state").size(), states);
  EXPECT_EQ(server_names(), (std::vector<std::string>{"A", "D"}));
  EXPECT_EQ(stored()->servers.size(), 2u);
  {
    auto in = inner();
    EXPECT_EQ(in->ping_history.count(b), 0u);
    ASSERT_EQ(in->ping_history.count(a), 1u);
    // At least the two set by hand; the round after the refresh may add more.
    EXPECT_GE(in->ping_history.at(a).size(), 2u);
  }
  EXPECT_TRUE(round_over());
}

TEST_F(SubscriptionCommandsTest, AFailedRefreshLogsAndKeepsTheSubscription) {
  ASSERT_TRUE(value("add_subscription", {{"url", link("ok")}}).is_object());
  ASSERT_TRUE(round_over());
  const auto before = stored();
  struct Case {
    Answer answer;
    std::string error;
  };
  // "true" here and "TRUE" for the "limit" token both answer device_limit.
  const Case cases[] = {
      {{404, {}, ""}, "http:404"},
      {{403, {{"x-hwid-max-reached", "true"}}, ""}, "device_limit"},
      {{200, {}, "[]"}, "empty"},
  };
  for (const Case& c : cases) {
    answer("ok", c.answer);
    mark_log();
    EXPECT_EQ(error("refresh_subscription"), c.error);
    // Exactly one log line per failed refresh, naming the same error the call answered.
    EXPECT_EQ(app_lines(), std::vector<std::string>{"subscription update failed: " + c.error});
    EXPECT_EQ(server_names(), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(stored(), before);
  }
  // Sealing fails: nothing logged, nothing changed.
  answer("ok", servers_answer({"E"}));
  // With no key and adds refused, sealing the new list fails; unlike download failures, this logs
  // nothing.
  keychain_.items.clear();
  keychain_.add_status = KeychainStatus::failure;
  mark_log();
  EXPECT_EQ(error("refresh_subscription"), "storage_keychain");
  EXPECT_TRUE(app_lines().empty());
  EXPECT_EQ(server_names(), (std::vector<std::string>{"A", "B"}));
}

// The service is reachable only through the connection's VPN server: its link names a port
// where nothing listens here, and the VPN server carries that port to the service.
TEST_F(SubscriptionCommandsTest, ANetworkFailureWhileConnectedIsTriedAgainThroughTheCore) {
  const std::uint16_t hidden = unused_loopback_port();
  // The name "localhost" makes the retry reach the VPN server as a name (is_name) rather than an
  // address.
  const std::string hidden_link = "https://localhost:" + std::to_string(hidden) + "/api/sub/ok";
  subscribe({{"S1"}});
  // Connections S1's VPN server is asked to make to the hidden port go on to the service's port.
  vpns_.at("S1")->redirect_port(hidden, service_.port());
  inner()->subscription->url = hidden_link;

  // Without a core a network failure is final: one attempt, no VPN server asked.
  mark_log();
  EXPECT_EQ(error("refresh_subscription"), "network:connect");
  EXPECT_EQ(app_lines(), std::vector<std::string>{"subscription update failed: network:connect"});
  // Without a core the SOCKS server saw nothing and the service no request: one attempt only.
  EXPECT_TRUE(vpns_.at("S1")->targets().empty());
  EXPECT_TRUE(service_.requests().empty());

  ASSERT_EQ(connect("S1"), std::nullopt);
  inner()->subscription->url = hidden_link;  // connecting kept the stored record
  mark_log();
  const Json snapshot = value("refresh_subscription");
  EXPECT_EQ(snapshot["sub"]["servers"].size(), 2u);
  EXPECT_TRUE(logged("subscription updated: 2 servers"));
  const auto targets = vpns_.at("S1")->targets();
  EXPECT_TRUE(std::any_of(targets.begin(), targets.end(), [&](const SocksTarget& t) {
    return t.host == "localhost" && t.is_name && t.port == hidden;
  }));
  // One request reached the service: the retry through the core; the direct attempt never got
  // there.
  ASSERT_EQ(service_.requests().size(), 1u);
  EXPECT_EQ(inner()->subscription->url, hidden_link);
  EXPECT_EQ(conn().status, ConnStatus::on);

  // A failure that is not the network's is final even with a core.
  inner()->subscription->url = link("ok");
  answer("ok", {404, {}, ""});
  EXPECT_EQ(error("refresh_subscription"), "http:404");
  // The direct 404 is the only new request, and no target to the service's port reached the VPN
  // server: no retry through the core.
  EXPECT_EQ(service_.requests().size(), 2u);
  const auto later = vpns_.at("S1")->targets();
  EXPECT_TRUE(std::none_of(later.begin(), later.end(),
                           [&](const SocksTarget& t) { return t.port == service_.port(); }));
  EXPECT_TRUE(round_over());
}

// ---- Overlaps: one operation held at its wait, another run, then the first released ----

enum class Held { refresh, add, round };
// The operation run while the held one waits; a remove has no download or probes of its own to
// hold.
enum class Other { refresh, add, remove };

struct OverlapRow {
  const char* name;
  Held held;
  Other other;
  // Server names stored at the end, in order.
  std::vector<std::string> servers;  // what is stored at the end; empty: no subscription
};

// Lets gtest print a row by its name in failure messages.
void PrintTo(const OverlapRow& row, std::ostream* out) {
  *out << row.name;
}

class SubscriptionOverlap : public SubscriptionCommandsTest,
                            public ::testing::WithParamInterface<OverlapRow> {
 protected:
  // Ids of the listed servers, to compare with the ids that have samples.
  std::set<std::string> listed_ids() {
    std::set<std::string> ids;
    for (const Server& s : listed_servers()) ids.insert(s.id);
    return ids;
  }
  std::set<std::string> pinged_ids() {
    std::set<std::string> ids;
    for (const auto& [id, samples] : inner()->ping_history) ids.insert(id);
    return ids;
  }
};

TEST_P(SubscriptionOverlap, TheLaterAskedChangeWinsAndARestartSeesIt) {
  const OverlapRow& row = GetParam();
  answer("base", servers_answer({"A", "B"}));
  // The base list of "A" and "B" that every row starts from.
  ASSERT_TRUE(value("add_subscription", {{"url", link("base")}}).is_object());
  // The add's own round has measured both: no round of it is left to meet the held one.
  ASSERT_TRUE(eventually([&] { return pinged_ids().size() == 2 && !inner()->pinging; }, 30s, 10ms));

  // The held step: the refresh's or the add's download, or the round's probes.
  ReplyProbe held;
  // Used only in the round row; opening it in other rows is harmless.
  Gate probes;
  switch (row.held) {
    case Held::refresh:
      // The refresh parks on "base" with "A","R" ready to return.
      hold("base");
      answer("base", servers_answer({"A", "R"}));
      start("refresh_subscription", Json::object(), held);
      ASSERT_TRUE(held_.wait_for_waiters());
      break;
    case Held::add:
      answer("held", servers_answer({"N"}));
      start("add_subscription", {{"url", link("held")}}, held);
      ASSERT_TRUE(held_.wait_for_waiters());
      break;
    case Held::round:
      // Each probe of the round parks on the gate, so the round stays in flight while the other
      // operation runs.
      on_probe([&] { (void)probes.wait_open(); });
      start("ping_servers", Json::object(), held);
      ASSERT_TRUE(probes.wait_for_waiters());
      break;
  }

  switch (row.other) {
    case Other::refresh:
      answer("base", servers_answer({"A", "S"}));
      ASSERT_TRUE(value("refresh_subscription").is_object());
      break;
    case Other::add:
      answer("other", servers_answer({"O"}));
      ASSERT_TRUE(value("add_subscription", {{"url", link("other")}}).is_object());
      break;
    case Other::remove:
      ASSERT_TRUE(value("remove_subscription")["sub"].is_null());
      break;
  }
  // Both gates are opened; only the row's own one has waiters.
  held_.open();
  probes.open();
  auto a = held.wait(30s);
  // The held operation answers success even when its result is dropped.
  ASSERT_TRUE(a && a->first) << (a ? a->second : "no answer");
  ASSERT_TRUE(eventually([&] { return !inner()->pinging; }, 30s, 10ms));

  EXPECT_EQ(server_names(), row.servers);
  // A fresh start reads the same from the files, with the key the keychain holds.
  const auto file = stored();
  // The file and the state agree, and the file exists exactly when there is a subscription.
  EXPECT_EQ(file, inner()->subscription);
  EXPECT_EQ(file.has_value(), std::filesystem::exists(dir_ / "subscription.bin"));
  EXPECT_EQ(settings_file()["last_server"], nullptr);
  // Every listed server measured once the rounds that follow a change have ended.
  if (row.held == Held::round) {
    EXPECT_TRUE(
        eventually([&] { return pinged_ids() == listed_ids() && !inner()->pinging; }, 30s, 10ms));
  }
  // Samples only for listed servers.
  const auto listed = listed_ids();
  const auto pinged = pinged_ids();
  // In every row, samples exist only for listed servers; a dropped list leaves none behind.
  EXPECT_TRUE(std::includes(listed.begin(), listed.end(), pinged.begin(), pinged.end()));
}

// In AddThenRefresh the held add's "N" stands at the end; in the round rows the other operation's
// list stands.
const OverlapRow kOverlapRows[] = {
    {"RefreshThenAdd", Held::refresh, Other::add, {"O"}},
    {"RefreshThenRemove", Held::refresh, Other::remove, {}},
    {"AddThenAdd", Held::add, Other::add, {"O"}},
    {"AddThenRemove", Held::add, Other::remove, {}},
    {"AddThenRefresh", Held::add, Other::refresh, {"N"}},
    {"RoundThenRefresh", Held::round, Other::refresh, {"A", "S"}},
    {"RoundThenAdd", Held::round, Other::add, {"O"}},
    {"RoundThenRemove", Held::round, Other::remove, {}},
};

// Names each test after its row, such as RefreshThenAdd.
INSTANTIATE_TEST_SUITE_P(Rows, SubscriptionOverlap, ::testing::ValuesIn(kOverlapRows),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace pavrin::testing
