// The parts of a tunnel start that the engine builds: the servers' host names, the programs
// kept outside the tunnel, and whether a new start changes anything.

#include "engine/tun_request.h"

#include <gtest/gtest.h>

#include <functional>

namespace pavrin {
namespace {

using Texts = std::vector<std::string>;

// The cases pin down the walk's rules: host names are lowercased, IPv4, IPv6 and IPv4-mapped
// literals are dropped, names without a dot are dropped, and non-text "address" values are
// searched further.
TEST(CollectAddressHosts, TakesHostNamesAnywhereAndSkipsAddresses) {
  struct Case {
    const char* name;
    const char* json;
    Texts hosts;
  };
  const Case cases[] = {
      {"vnext of a VLESS server",
       R"({"settings":{"vnext":[{"address":"DE1.Example.NET"}]}})",
       {"de1.example.net"}},
      {"IPv4 and IPv6 addresses",
       R"([{"address":"10.1.2.3"},{"address":"2001:db8::1"},)"
       R"({"address":"::ffff:1.2.3.4"}])",
       {}},
      {"a name without a dot", R"({"address":"localhost"})", {}},
      {"a non-text address is walked", R"({"address":{"address":"in.side.net"}})", {"in.side.net"}},
      {"other members are walked, order kept",
       R"({"b":[{"address":"b.net"}],"a":{"x":[[{"address":"a.net"}]]},"address":7})",
       {"a.net", "b.net"}},
      {"only ASCII capitals change",
       "{\"address\":\"\xC3\x84\x42\x43.de\"}",
       {"\xC3\x84"
        "bc.de"}},
  };
  for (const Case& c : cases) {
    // Adds the case's name to any failure reported inside this iteration.
    SCOPED_TRACE(c.name);
    Texts hosts;
    collect_address_hosts(Json::parse(c.json), hosts);
    EXPECT_EQ(hosts, c.hosts);
  }
}

TEST(CollectDirectDomains, SortedWithoutRepeatsOverAllServers) {
  InnerState inner;
  // A state with no subscription gives an empty list.
  EXPECT_TRUE(collect_direct_domains(inner).empty());
  Subscription sub;
  // The input repeats a name, mixes case and includes an IP address, so the expected list of two
  // shows lowercasing, removal of repeats, sorting and the skipped address together.
  for (const char* address : {"b.example.com", "A.example.com", "10.0.0.1", "b.example.com"}) {
    Server s;
    // The address sits under settings.servers, so it is found by walking the whole outbound.
    s.outbound = {{"settings", {{"servers", {{{"address", address}}}}}}};
    sub.servers.push_back(std::move(s));
  }
  inner.subscription = std::move(sub);
  EXPECT_EQ(collect_direct_domains(inner), (Texts{"a.example.com", "b.example.com"}));
}

TEST(CollectDirectApps, OwnExecutableFirstWhenKnown) {
  EXPECT_EQ(collect_direct_apps(std::filesystem::path("/Applications/Pavrin.app/Contents/MacOS/"
                                                      "pavrin"),
                                "/Applications/Pavrin.app/Contents/Resources/xray/xray"),
            (Texts{"/Applications/Pavrin.app/Contents/MacOS/pavrin",
                   "/Applications/Pavrin.app/Contents/Resources/xray/xray"}));
  // With no own executable, only the core's path is listed.
  EXPECT_EQ(collect_direct_apps(std::nullopt, "/x/xray"), (Texts{"/x/xray"}));
  // Bytes that are not UTF-8 are replaced.
  EXPECT_EQ(collect_direct_apps(std::nullopt, "/x/\xff/xray"), (Texts{"/x/\xEF\xBF\xBD/xray"}));
}

TEST(TunRequestDiffers, AnyMemberCounts) {
  TunStartRequest base;
  base.socks_port = 17808;
  base.direct_domains = {"a.net"};
  base.direct_apps = {"/p", "/x"};
  base.app_routes = Json::parse(R"({"enabled":false,"entries":[],"mode":"bypass"})");
  // A null previous request always counts as a change.
  EXPECT_TRUE(tun_request_differs(nullptr, base));
  // A copy of the request compares equal, so nothing differs.
  EXPECT_FALSE(tun_request_differs(&base, copy_tun_start_request(base)));
  const std::vector<std::function<void(TunStartRequest&)>> changes = {
      [](TunStartRequest& r) { r.socks_port = 1; },
      [](TunStartRequest& r) { r.kill_switch = true; },
      [](TunStartRequest& r) { r.direct_domains.push_back("b.net"); },
      [](TunStartRequest& r) {
        // The same two paths in reverse order still count as a change.
        r.direct_apps = {"/x", "/p"};
      },
      [](TunStartRequest& r) {
        // A change deep inside the app_routes JSON is also detected.
        r.app_routes["entries"].push_back({{"path", "/A.app"}});
      },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    TunStartRequest changed = copy_tun_start_request(base);
    changes[i](changed);
    // The index identifies which change was missed.
    EXPECT_TRUE(tun_request_differs(&base, changed)) << i;
  }
}

}  // namespace
}  // namespace pavrin
