// The whole download over real TLS on loopback, straight and through a SOCKS5 proxy.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pavrin/testing/temp_dir.h"
#include "store/subscription.h"
#include "subscription/fetch.h"
#include "support/https_server.h"
#include "support/socks5_server.h"
#include "support/test_ca.h"

namespace pavrin {
namespace {

using namespace std::chrono_literals;
using testing::TestCa;
using testing::TestHttpsServer;
using testing::TestSocks5Server;

// Byte strings put at the front of a remark; DownloadsAndDerivesTheSubscription expects a remark
// starting with kDE then kNL to give country "DE" and exit_country "NL".
const std::string kDE = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";
const std::string kNL = "\xF0\x9F\x87\xB3\xF0\x9F\x87\xB1";

// Canned reply for one request path: status, extra headers, and a body served as application/json.
struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// An outbound tagged "proxy" with one vnext address; network and security default to "tcp" and
// "tls". Tests compare a derived Server::outbound with it, and expect network "ws" to show as
// protocol "WS" while the defaults show "VLESS".
Json proxy_outbound(const std::string& address, int port, const std::string& network = "tcp",
                    const std::string& security = "tls") {
  return {{"tag", "proxy"},
          {"protocol", "vless"},
          {"settings", {{"vnext", {{{"address", address}, {"port", port}}}}}},
          {"streamSettings", {{"network", network}, {"security", security}}}};
}

// One core configuration: a "direct" freedom outbound before the given one, a dns block, and three
// routing rules. Of those rules, only the first, whose outboundTag is "direct", is expected back
// in panel_rules.
Json core_config(const std::string& remarks, Json outbound) {
  return {{"remarks", remarks},
          {"outbounds", {{{"tag", "direct"}, {"protocol", "freedom"}}, std::move(outbound)}},
          {"dns", {{"servers", {"1.1.1.1"}}}},
          {"routing",
           {{"rules",
             {{{"outboundTag", "direct"}, {"domain", {"geosite:private"}}},
              {{"outboundTag", "proxy"}, {"network", "tcp"}},
              {{"outboundTag", "block"}, {"inboundTag", {"socks"}}}}}}}};
}

// JSON text of two configurations: a remark padded with spaces, which the download trims to
// "Amsterdam", and a remark with the kDE/kNL prefix, an " [lte]" marker and a double space.
std::string two_servers() {
  return Json::array(
             {core_config(" Amsterdam ", proxy_outbound("nl.example", 443, "ws", "reality")),
              core_config(kDE + kNL + " [lte] Berlin  1", proxy_outbound("de.example", 8443))})
      .dump();
}

// Every parametrized test runs twice: straight to the server, and through the local SOCKS5 server.
enum class Route { kDirect, kSocks };

// Lets gtest print the parameter readably in failure messages.
void PrintTo(Route route, std::ostream* out) {
  *out << (route == Route::kDirect ? "direct" : "through SOCKS5");
}

class SubscriptionFetchTest : public ::testing::TestWithParam<Route> {
 protected:
  // The server's certificate comes from ca_ and covers both names; ca_ is declared before server_,
  // so it is built first.
  SubscriptionFetchTest() : server_(ca_, {"sub.test", "xn--bcher-kva.test"}) {
    // The client trusts the test CA only through this file; TransportFailures clears it to check
    // that the certificate is then refused.
    options_.test_ca_file = ca_.write_pem(dir_ / "ca.pem").string();
    options_.total_timeout = 5s;
    options_.connect_timeout = 5s;
    // Routes match in order: the stalling one before the table.
    server_.routes().Get("/stall/json", [this](const httplib::Request&, httplib::Response& res) {
      // Announces a 1000-byte body but sends only the first 12 bytes, then stalls 5 s. That
      // outlasts the 1 s total timeout TransportFailures sets, and returning false ends the body.
      res.set_content_provider(1000, "application/json",
                               [this](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset == 0) sink.write("[{\"remarks\":", 12);
                                 server_.stall(5s);
                                 return false;
                               });
    });
    // Catch-all route: looks up answers_ by the exact request path. Paths without an answer get a
    // 404 with no body.
    server_.routes().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      // Handlers run on server threads while the test thread calls answer(), so both take mutex_.
      std::lock_guard lock(mutex_);
      const auto it = answers_.find(req.path);
      if (it == answers_.end()) {
        res.status = 404;
        return;
      }
      res.status = it->second.status;
      for (const auto& [name, value] : it->second.headers) res.set_header(name, value);
      res.set_content(it->second.body, "application/json");
    });
    server_.start();
  }

  bool via_socks() const { return GetParam() == Route::kSocks; }

  // The service's address as the client names it: through the proxy a name that only the
  // proxy resolves.
  std::string base() const {
    // Straight connections use the loopback address; through the proxy, "sub.test", which only the
    // proxy resolves, so the client must hand the proxy a name.
    const std::string host = via_socks() ? "sub.test" : "127.0.0.1";
    return "https://" + host + ":" + std::to_string(server_.port());
  }

  void answer(const std::string& path, Answer a) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(a);
  }

  Result<Subscription, SubscriptionError> fetch(const std::string& link) {
    // The proxy port is passed only for the SOCKS route; std::nullopt means a direct connection.
    return fetch_subscription(link, via_socks() ? std::optional(socks_.port()) : std::nullopt,
                              device_, options_);
  }

  // The error text of a download that must fail.
  std::string fail(const std::string& link) {
    auto r = fetch(link);
    // Returns "(succeeded)" so that a test expecting an error prints a plain mismatch instead of
    // calling error() on a success.
    return r.ok() ? "(succeeded)" : subscription_error_code(r.error());
  }

  // Downloads "/s/json" answered with `headers` and two servers.
  SubInfo info_with(std::vector<std::pair<std::string, std::string>> headers) {
    answer("/s/json", {200, std::move(headers), two_servers()});
    // The link "/s" is requested as "/s/json", the same way "/abc" becomes the target "/abc/json"
    // in DownloadsAndDerivesTheSubscription.
    auto r = fetch(base() + "/s");
    EXPECT_TRUE(r.ok()) << subscription_error_code(r.error());
    // On failure the EXPECT above records it, and an empty SubInfo lets the caller's checks still
    // run.
    return r.ok() ? r->info : SubInfo{};
  }

  pavrin::testing::TempDir dir_;
  TestCa ca_;
  TestHttpsServer server_;
  TestSocks5Server socks_;
  FetchOptions options_;
  // Sent as the x-hwid, x-ver-os and x-device-model headers; DeviceNameWithLineBreakIsNotSent
  // changes the name.
  DeviceInfo device_{"0123456789abcdef0123456789abcdef", "14.5", "Test Mac"};
  std::mutex mutex_;
  std::map<std::string, Answer> answers_;
};

TEST_P(SubscriptionFetchTest, DownloadsAndDerivesTheSubscription) {
  answer("/abc/json",
         {200,
          {{"profile-title", "base64:0JzQvtC5IFZQTg=="},
           {"subscription-userinfo", "upload=1; download=2; total=3; expire=1700000000"},
           {"profile-update-interval", "6"},
           {"announce", "Maintenance tonight"},
           {"support-url", "https://t.example/support"},
           {"profile-web-page-url", "https://example.com"}},
          two_servers()});
  const auto before = std::chrono::system_clock::now();
  // Spaces around the link and a trailing "/json/" are removed: url becomes base()+"/abc", and the
  // one request targets "/abc/json".
  auto r = fetch("  " + base() + "/abc/json/  ");
  ASSERT_TRUE(r.ok()) << subscription_error_code(r.error());
  const Subscription& s = *r;

  EXPECT_EQ(s.url, base() + "/abc");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/abc/json");
  const auto header = [&](const char* name) {
    const auto it = requests[0].headers.find(name);
    return it == requests[0].headers.end() ? std::string("(none)") : it->second;
  };
  EXPECT_EQ(header("Accept"), "application/json");
  EXPECT_EQ(header("x-hwid"), device_.hwid);
  EXPECT_EQ(header("x-device-os"), "macOS");
  EXPECT_EQ(header("x-ver-os"), "14.5");
  EXPECT_EQ(header("x-device-model"), "Test Mac");
  EXPECT_EQ(header("User-Agent"), "Pavrin/0.2.13-macos.1 (macOS)");
  // Through the proxy, exactly one CONNECT names the host as a name, not as a resolved address.
  if (via_socks()) {
    const auto targets = socks_.targets();
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_TRUE(targets[0].is_name);
    EXPECT_EQ(targets[0].host, "sub.test");
  } else {
    EXPECT_TRUE(socks_.targets().empty());
  }

  // The "base64:" profile-title header is decoded to these UTF-8 bytes.
  EXPECT_EQ(s.info.title, "\xD0\x9C\xD0\xBE\xD0\xB9 VPN");
  EXPECT_EQ(s.info.upload, 1u);
  EXPECT_EQ(s.info.download, 2u);
  EXPECT_EQ(s.info.total, 3u);
  EXPECT_EQ(s.info.expire, 1700000000);
  EXPECT_EQ(s.info.update_interval_h, 6u);
  EXPECT_EQ(s.info.announce, "Maintenance tonight");
  EXPECT_EQ(s.info.support_url, "https://t.example/support");
  EXPECT_EQ(s.info.web_page_url, "https://example.com");
  const auto seconds = [](auto t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  };
  // updated_at is in whole seconds since the epoch, between the clock readings taken before and
  // after the fetch.
  EXPECT_GE(s.info.updated_at, seconds(before));
  EXPECT_LE(s.info.updated_at, seconds(std::chrono::system_clock::now()));

  ASSERT_EQ(s.servers.size(), 2u);
  const Server& nl = s.servers[0];
  EXPECT_EQ(nl.remark, "Amsterdam");
  EXPECT_EQ(nl.name, "Amsterdam");
  // With no prefix bytes in the remark, country falls back to "UN" and exit_country stays empty.
  EXPECT_EQ(nl.country, "UN");
  EXPECT_EQ(nl.exit_country, std::nullopt);
  EXPECT_FALSE(nl.lte);
  EXPECT_EQ(nl.protocol, "WS");
  EXPECT_EQ(nl.outbound, proxy_outbound("nl.example", 443, "ws", "reality"));
  const Server& de = s.servers[1];
  EXPECT_EQ(de.remark, kDE + kNL + " [lte] Berlin  1");
  EXPECT_EQ(de.id, "35b35a0624f1");
  // The " [lte]" marker sets lte and is removed from name, and the double space in "Berlin  1"
  // collapses to one.
  EXPECT_TRUE(de.lte);
  EXPECT_EQ(de.country, "DE");
  EXPECT_EQ(de.exit_country, "NL");
  EXPECT_EQ(de.name, "Berlin 1");
  EXPECT_EQ(de.protocol, "VLESS");

  // dns and panel_rules are taken from a configuration's dns block and routing rules; here only
  // the "direct" rule survives.
  EXPECT_EQ(s.dns, Json({{"servers", {"1.1.1.1"}}}));
  ASSERT_EQ(s.panel_rules.size(), 1u);
  EXPECT_EQ(s.panel_rules[0], Json({{"outboundTag", "direct"}, {"domain", {"geosite:private"}}}));
}

TEST_P(SubscriptionFetchTest, RefusedLinksSendNothing) {
  const std::string host_port = base().substr(std::string("https://").size());
  // Refused forms: no path, a bare "/", plain http, no scheme, and a blank link. Each fails as
  // invalid_url before any connection is made.
  for (const std::string& link : {base(), base() + "/", "http://" + host_port + "/abc",
                                  host_port + "/abc", std::string("  ")}) {
    EXPECT_EQ(fail(link), "invalid_url") << link;
  }
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(socks_.targets().empty());
}

TEST_P(SubscriptionFetchTest, AnswerStatusAndDeviceLimit) {
  // "TRUE" counts as the device limit but "yes" does not, so that 403 stays "http:403".
  answer("/limit/json", {403, {{"x-hwid-max-reached", "TRUE"}}, ""});
  answer("/limit-yes/json", {403, {{"x-hwid-max-reached", "yes"}}, ""});
  // X-HWID-Limit-Exceeded "true" makes even a 200 with a valid body fail as device_limit.
  answer("/limit-200/json", {200, {{"X-HWID-Limit-Exceeded", "true"}}, two_servers()});
  // Only 200 is accepted: 204 and 201 fail as "http:" plus the status, even with a good body.
  answer("/no-content/json", {204, {}, ""});
  answer("/created/json", {201, {}, two_servers()});
  answer("/error/json", {500, {}, two_servers()});
  const std::pair<const char*, const char*> cases[] = {
      {"/limit", "device_limit"},  {"/limit-yes", "http:403"}, {"/limit-200", "device_limit"},
      {"/no-content", "http:204"}, {"/created", "http:201"},   {"/error", "http:500"},
      {"/missing", "http:404"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(fail(base() + path), want) << path;
}

TEST_P(SubscriptionFetchTest, BodiesThatAreNoSubscription) {
  const Json direct_only = {{"remarks", "x"},
                            {"outbounds", {{{"tag", "direct"}, {"protocol", "freedom"}}}}};
  answer("/string/json", {200, {}, R"("just text")"});
  answer("/number/json", {200, {}, "42"});
  answer("/html/json", {200, {}, "<html>maintenance</html>"});
  answer("/direct/json", {200, {}, Json::array({direct_only, direct_only}).dump()});
  answer("/empty-list/json", {200, {}, "[]"});
  answer("/nothing/json", {200, {}, ""});
  // 200000 open brackets: too deep to take, and reported as a parse error.
  answer("/deep/json", {200, {}, std::string(200000, '[')});
  // Remarks holding a malformed UTF-8 sequence.
  answer("/utf8/json", {200, {}, "[{\"remarks\":\"\xC3\x28\"}]"});
  answer("/garbage/json", {200, {}, std::string("\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR", 16)});
  // A NUL byte is not the end of the body.
  answer("/nul/json", {200, {}, two_servers() + std::string("\0 garbage {[", 12)});
  EXPECT_EQ(fail(base() + "/string"), "parse:unexpected body");
  EXPECT_EQ(fail(base() + "/number"), "parse:unexpected body");
  EXPECT_EQ(fail(base() + "/direct"), "empty");
  EXPECT_EQ(fail(base() + "/empty-list"), "empty");
  // Each of these fails as a body decoding error, and the text after "parse:" stays within 160
  // characters.
  for (const char* path : {"/html", "/nothing", "/deep", "/utf8", "/garbage", "/nul"}) {
    const std::string text = fail(base() + path);
    EXPECT_TRUE(text.starts_with("parse:error decoding response body")) << path << ": " << text;
    EXPECT_LE(text.size(), std::string("parse:").size() + 160) << text;
  }
}

// Whatever the download accepts, the start-up reader reads back: a single configuration sits
// one level deeper once stored, inside the list of servers.
TEST(SubscriptionAnswerTest, EveryAcceptedDepthLoadsBackFromTheStore) {
  // nested_outbound(n) puts n nested arrays under "x"; n = 1 gives "x":[], and n = 2 gives
  // "x":[[]].
  const auto nested_outbound = [](std::size_t levels) {
    Json inner = Json::array();
    for (std::size_t i = 1; i < levels; ++i) inner = Json::array({std::move(inner)});
    Json outbound = proxy_outbound("deep.example", 443);
    outbound["x"] = std::move(inner);
    return outbound;
  };
  const auto single = [&](std::size_t depth) {  // {"outbounds":[{"x":[[...]]}]}: 3 + levels
    return core_config("Deep", nested_outbound(depth - 3));
  };
  // A list of total depth 128 passes, while a bare configuration passes only up to depth 127,
  // because storing puts it one level deeper, inside the list of servers.
  const struct {
    const char* name;
    Json body;
    bool accepted;
  } cases[] = {
      {"list at the limit", Json::array({single(127)}), true},
      {"list past the limit", Json::array({single(128)}), false},
      {"single configuration one below the limit", single(127), true},
      {"single configuration at the limit", single(128), false},
  };
  for (const auto& c : cases) {
    HttpResponse answer;
    answer.status = 200;
    answer.body = c.body.dump();
    // Parses a prepared response with no network involved, using 1700000000 as the update time.
    const auto got = read_subscription_answer("https://sub.test/abc", answer, 1700000000);
    ASSERT_EQ(got.ok(), c.accepted) << c.name;
    if (!got) {
      EXPECT_TRUE(subscription_error_code(got.error()).starts_with("parse:")) << c.name;
      continue;
    }
    // Written as compact JSON and read back by the start-up reader, the result must equal what the
    // download produced.
    const auto stored = subscription_from_text(subscription_to_compact_json(*got));
    ASSERT_TRUE(stored.ok()) << c.name << ": " << stored.error();
    EXPECT_EQ(*stored, *got) << c.name;
  }
}

TEST_P(SubscriptionFetchTest, UpdateInterval) {
  // profile-update-interval is clamped to 1..48 hours: "0" gives 1 and "100" gives 48. Negative,
  // non-numeric or overflowing values, and a missing header, give 12.
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"0", 1}, {"100", 48}, {"-5", 12}, {"abc", 12}, {"99999999999999999999", 12}};
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(info_with({{"profile-update-interval", value}}).update_interval_h, want) << value;
  }
  EXPECT_EQ(info_with({}).update_interval_h, 12u);
}

TEST_P(SubscriptionFetchTest, HeaderFiguresAndTexts) {
  // Each userinfo field is read on its own: an empty total gives 0 and a non-numeric expire gives
  // no expiry, while upload and download still count.
  SubInfo a = info_with({{"subscription-userinfo", "upload=10; download=20; total=; expire=abc"}});
  EXPECT_EQ(a.upload, 10u);
  EXPECT_EQ(a.download, 20u);
  EXPECT_EQ(a.total, 0u);
  EXPECT_EQ(a.expire, std::nullopt);

  // A value above the uint64 range becomes 0, while 18446744073709551615, the uint64 maximum, is
  // kept. An expire below the int64 range gives no expiry.
  SubInfo big = info_with({{"subscription-userinfo",
                            "upload=18446744073709551616; total=99999999999999999999999; "
                            "download=18446744073709551615; expire=-9223372036854775809"}});
  EXPECT_EQ(big.upload, 0u);
  EXPECT_EQ(big.total, 0u);
  EXPECT_EQ(big.download, 18446744073709551615u);
  EXPECT_EQ(big.expire, std::nullopt);

  // A "base64:" title that fails to decode becomes "", not the default title.
  SubInfo bad_title = info_with({{"profile-title", "base64:!!!not base64"}});
  EXPECT_EQ(bad_title.title, "");
  EXPECT_EQ(info_with({{"profile-title", "base64:0JzQvtC5IFZQTg="}}).title, "");  // bad padding
  EXPECT_EQ(info_with({{"profile-title", "base64://79"}}).title, "");  // not UTF-8 inside

  SubInfo none = info_with({});
  // With no headers at all, the title takes its default and the optional texts stay absent.
  EXPECT_EQ(none.title, "Pavrin VPN");
  EXPECT_EQ(none.announce, std::nullopt);
  EXPECT_EQ(none.support_url, std::nullopt);
  EXPECT_EQ(none.web_page_url, std::nullopt);
  EXPECT_EQ(none.upload, 0u);
  EXPECT_EQ(none.expire, std::nullopt);

  // Raw bytes outside visible ASCII make a header unreadable: its default applies.
  SubInfo raw = info_with({{"profile-title", "\xD0\x9C\xD0\xBE\xD0\xB9"},
                           {"announce", "caf\xC3\xA9"},
                           {"support-url", "https://x.example/\x01"},
                           {"profile-update-interval", "\xFF\xFE"},
                           {"subscription-userinfo", "upload=5; \x80\x81"}});
  EXPECT_EQ(raw.title, "Pavrin VPN");
  EXPECT_EQ(raw.announce, std::nullopt);
  EXPECT_EQ(raw.support_url, std::nullopt);
  EXPECT_EQ(raw.update_interval_h, 12u);
  EXPECT_EQ(raw.upload, 0u);

  // An announce that decodes to white space only is dropped. An empty support-url stays "", and an
  // empty "base64:" title gives "".
  SubInfo texts = info_with({{"announce", "base64:ICAJIA=="},  // white space only
                             {"support-url", ""},
                             {"profile-title", "base64:"}});
  EXPECT_EQ(texts.announce, std::nullopt);
  EXPECT_EQ(texts.support_url, "");
  EXPECT_EQ(texts.title, "");
  // Spaces around a decoded announce are kept, not trimmed.
  EXPECT_EQ(info_with({{"announce", "base64:IGhpIA=="}}).announce, " hi ");
}

TEST_P(SubscriptionFetchTest, FirstServerConfigurationGivesDnsAndRules) {
  // A configuration whose only outbound is "direct" is skipped, and so is its dns; the bare number
  // 7 is skipped as well.
  Json no_server = core_config("skipped", {{"tag", "direct"}});
  no_server["dns"] = "from the skipped one";
  Json first = core_config("first", proxy_outbound("a.example", 1));
  first.erase("dns");
  first["routing"] = "not an object";
  Json second = core_config("second", proxy_outbound("b.example", 2));
  answer("/mixed/json", {200, {}, Json::array({no_server, 7, first, second}).dump()});
  auto r = fetch(base() + "/mixed");
  ASSERT_TRUE(r.ok()) << subscription_error_code(r.error());
  ASSERT_EQ(r->servers.size(), 2u);
  EXPECT_EQ(r->servers[0].remark, "first");
  // dns and rules come from "first", the first configuration with a server: it has no dns and
  // non-object routing, so both stay empty rather than coming from a later one.
  EXPECT_TRUE(r->dns.is_null());
  EXPECT_TRUE(r->panel_rules.empty());

  // One object is one configuration.
  answer("/single/json", {200, {}, core_config("only", proxy_outbound("c.example", 3)).dump()});
  auto single = fetch(base() + "/single");
  ASSERT_TRUE(single.ok());
  ASSERT_EQ(single->servers.size(), 1u);
  EXPECT_EQ(single->servers[0].name, "only");
}

TEST_P(SubscriptionFetchTest, TransportFailures) {
  // A body over the limit, and a body that stops arriving, fail while reading the body.
  answer("/big/json", {200, {}, two_servers()});
  // Swaps in a 100-byte body limit for this one fetch, then swaps the original options back.
  FetchOptions small = options_;
  small.max_body_bytes = 100;
  std::swap(options_, small);
  EXPECT_EQ(fail(base() + "/big"), "parse:answer body longer than 100 bytes");
  std::swap(options_, small);

  // Only the waits that are meant to run out get the short limit: on a loaded machine a
  // failure that comes at once can still take more than a second.
  const auto limit = options_.total_timeout;
  options_.total_timeout = 1s;
  EXPECT_EQ(fail(base() + "/stall"), "parse:timeout");
  options_.total_timeout = limit;

  // Nothing listens: a connection failure, straight or at the proxy.
  const std::uint16_t dead = testing::unused_loopback_port();
  if (via_socks()) {
    EXPECT_EQ(fetch_subscription(base() + "/abc", dead, device_, options_).error(),
              SubscriptionError::network("connect"));
  } else {
    EXPECT_EQ(fail("https://127.0.0.1:" + std::to_string(dead) + "/abc"), "network:connect");
  }
  testing::SilentListener silent;
  options_.total_timeout = 1s;
  // Connecting to the silent listener ends as "network:timeout" under the 1 s limit, not as
  // "network:connect".
  EXPECT_EQ(fail("https://127.0.0.1:" + std::to_string(silent.port()) + "/abc"), "network:timeout");
  options_.total_timeout = limit;

  // A redirect is followed whatever its 3xx status; where it leads nowhere, that is the
  // failure, not the redirect.
  const std::string nowhere = "https://127.0.0.1:" + std::to_string(dead) + "/abc/json";
  // Status 300 is followed too, so the result is the failure to connect to the redirect target.
  answer("/moved/json", {300, {{"Location", nowhere}}, ""});
  answer("/moved-here/json", {300, {{"Location", base() + "/abc/json"}}, ""});
  answer("/abc/json", {200, {}, two_servers()});
  // The redirect target's failure is what gets reported, not the redirect status.
  EXPECT_EQ(fail(base() + "/moved"), "network:connect");
  // A 300 that points back at this server yields the normal two-server subscription.
  auto moved = fetch(base() + "/moved-here");
  ASSERT_TRUE(moved.ok()) << subscription_error_code(moved.error());
  EXPECT_EQ(moved->servers.size(), 2u);

  // Without the test CA the service's certificate is not trusted.
  options_.test_ca_file.clear();
  EXPECT_EQ(fail(base() + "/abc"), "network:connect");
}

TEST_P(SubscriptionFetchTest, DeviceNameWithLineBreakIsNotSent) {
  answer("/abc/json", {200, {}, two_servers()});
  // A CR LF in the device name makes the fetch fail with a "network:" error before any request
  // reaches the server, so no extra header line is ever sent.
  device_.name = "Mac\r\nx-injected: 1";
  const std::string text = fail(base() + "/abc");
  EXPECT_TRUE(text.starts_with("network:")) << text;
  EXPECT_TRUE(server_.requests().empty());
}

// Names the two instances "Direct" and "ThroughSocks5" in the test names.
INSTANTIATE_TEST_SUITE_P(Routes, SubscriptionFetchTest,
                         ::testing::Values(Route::kDirect, Route::kSocks),
                         [](const auto& param_info) {
                           return param_info.param == Route::kDirect ? "Direct" : "ThroughSocks5";
                         });

TEST(SubscriptionFetchProxyTest, InternationalNameIsSentInAsciiToTheProxy) {
  pavrin::testing::TempDir dir;
  TestCa ca;
  // The certificate covers only the ASCII form of the name, so the TLS check must also use that
  // form.
  TestHttpsServer server(ca, {"xn--bcher-kva.test"});
  server.routes().Get("/abc/json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(two_servers(), "application/json");
  });
  server.start();
  TestSocks5Server socks;
  FetchOptions options;
  options.test_ca_file = ca.write_pem(dir / "ca.pem").string();
  // A host with non-ASCII bytes: the proxy must receive its ASCII form, while the returned url
  // keeps the link exactly as given.
  const std::string link =
      "https://b\xC3\xBC"
      "cher.test:" +
      std::to_string(server.port()) + "/abc";
  auto r = fetch_subscription(link, socks.port(), DeviceInfo{"h", "14.5", "Mac"}, options);
  ASSERT_TRUE(r.ok()) << subscription_error_code(r.error());
  EXPECT_EQ(r->url, link);
  ASSERT_EQ(socks.targets().size(), 1u);
  EXPECT_EQ(socks.targets()[0].host, "xn--bcher-kva.test");
}

TEST(SubscriptionFetchProxyTest, ProxyPortTheClientRejects) {
  // Port 0 given as the proxy is rejected by the client as a network error with non-empty detail,
  // and no server is needed.
  auto r = fetch_subscription("https://sub.test/abc", std::uint16_t{0}, DeviceInfo{}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, SubscriptionError::Kind::kNetwork);
  EXPECT_FALSE(r.error().detail.empty());
}

}  // namespace
}  // namespace pavrin
