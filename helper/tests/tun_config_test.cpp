#include "tun_config.h"

#include <gtest/gtest.h>

#include <string>

#include "helper_cli.h"

namespace pavrin::helper {
namespace {

Json valid_request() {
  return {
      {"cmd", "start"},
      {"socks_port", 17808},
      {"kill_switch", false},
      {"direct_domains", Json::array({"vpn.example.com"})},
      {"direct_apps", Json::array({"/Applications/Pavrin.app/Contents/Resources/xray/xray"})},
  };
}

std::string failure_of(const Json& request) {
  auto built = build_tun_config(request, "en0");
  return built ? std::string("ok") : built.error();
}

TEST(TunConfig, RequestChecksFailWithTheirTexts) {
  struct Case {
    const char* name;
    const char* member;
    Json value;  // null with `remove` = the member is left out
    bool remove;
    std::string expected;
  };
  const std::string long_domain(254, 'a');
  Json many_domains = Json::array();
  for (int i = 0; i < 1025; ++i) many_domains.push_back(i % 2 ? Json("a.example") : Json(7));
  Json many_apps = Json::array();
  for (int i = 0; i < 33; ++i) many_apps.push_back("/bin/app");
  Json max_apps = Json::array();
  for (int i = 0; i < 32; ++i) max_apps.push_back("/bin/app");

  const Case cases[] = {
      {"port 1023", "socks_port", 1023, false, "invalid socks_port"},
      {"port 65536", "socks_port", 65536, false, "invalid socks_port"},
      {"port 1024", "socks_port", 1024, false, "ok"},
      {"port 65535", "socks_port", 65535, false, "ok"},
      {"port float", "socks_port", Json::parse("17808.0"), false, "invalid socks_port"},
      {"port exponent", "socks_port", Json::parse("1.7808e4"), false, "invalid socks_port"},
      {"port string", "socks_port", "17808", false, "invalid socks_port"},
      {"port negative", "socks_port", -1, false, "invalid socks_port"},
      {"port missing", "socks_port", nullptr, true, "invalid socks_port"},
      {"domains missing", "direct_domains", nullptr, true, "invalid direct_domains"},
      {"domains null", "direct_domains", nullptr, false, "invalid direct_domains"},
      {"domains string", "direct_domains", "a.example", false, "invalid direct_domains"},
      {"domains object", "direct_domains", Json::object(), false, "invalid direct_domains"},
      {"domains empty", "direct_domains", Json::array(), false, "ok"},
      {"1025 domains", "direct_domains", many_domains, false, "too many direct_domains"},
      {"domain with tab", "direct_domains", {"a\tb"}, false, "invalid direct_domains"},
      {"domain with C1", "direct_domains", {"a\xC2\x85"}, false, "invalid direct_domains"},
      {"domain of 4097 bytes",
       "direct_domains",
       {std::string(4097, 'a')},
       false,
       "invalid direct_domains"},
      {"domain not a string", "direct_domains", {1}, false, "invalid direct_domains"},
      {"empty domain", "direct_domains", {""}, false, "invalid domain"},
      {"underscore", "direct_domains", {"a_b.example"}, false, "invalid domain"},
      {"254 bytes", "direct_domains", {long_domain}, false, "invalid domain"},
      {"non-ASCII", "direct_domains", {"\xC3\xA9.example"}, false, "invalid domain"},
      {"253 bytes", "direct_domains", {std::string(253, 'a')}, false, "ok"},
      {"leading dot", "direct_domains", {".-example."}, false, "ok"},
      {"apps empty", "direct_apps", Json::array(), false, "ok"},
      {"32 apps", "direct_apps", max_apps, false, "ok"},
      {"33 apps", "direct_apps", many_apps, false, "too many direct_apps"},
      {"apps missing", "direct_apps", nullptr, true, "invalid direct_apps"},
      {"empty app", "direct_apps", {""}, false, "invalid application path"},
      {"relative app", "direct_apps", {"bin/xray"}, false, "invalid application path"},
      {"app with DEL", "direct_apps", {"/bin/x\x7F"}, false, "invalid direct_apps"},
      {"app with NBSP", "direct_apps", {"/bin/x\xC2\xA0"}, false, "ok"},
      {"routes null", "app_routes", nullptr, false, "ok"},
      {"routes bad mode",
       "app_routes",
       {{"enabled", true}, {"mode", "Only"}, {"entries", {}}},
       false,
       "app_routes: invalid mode"},
      {"routes empty object", "app_routes", Json::object(), false, "app_routes: invalid enabled"},
      {"routes enabled, nothing",
       "app_routes",
       {{"enabled", true}, {"mode", "only"}, {"entries", Json::array()}},
       false,
       "app_routes: select at least one application"},
  };
  for (const auto& c : cases) {
    Json request = valid_request();
    if (c.remove) {
      request.erase(c.member);
    } else {
      request[c.member] = c.value;
    }
    EXPECT_EQ(failure_of(request), c.expected) << c.name;
  }
}

TEST(TunConfig, ChecksRunInOrderAndKillSwitchIsNotReadHere) {
  Json request = valid_request();
  request["socks_port"] = 1;
  request["direct_domains"] = "x";
  EXPECT_EQ(failure_of(request), "invalid socks_port");
  request = valid_request();
  request.erase("kill_switch");
  request["direct_domains"] = Json::array({"bad_name"});
  request["direct_apps"] = Json::array({"relative"});
  EXPECT_EQ(failure_of(request), "invalid domain");
}

TEST(TunConfig, DocumentWithoutAppRoutes) {
  Json request = valid_request();
  request["direct_domains"] = Json::array();
  request["direct_apps"] = Json::array();
  auto doc = build_tun_config(request, "en7");
  ASSERT_TRUE(doc.ok()) << doc.error();
  EXPECT_EQ((*doc)["dns"]["rules"], Json::array());
  EXPECT_EQ((*doc)["dns"]["final"], "remote");
  EXPECT_EQ((*doc)["route"]["final"], "proxy");
  EXPECT_EQ((*doc)["route"]["default_interface"], "en7");
  EXPECT_EQ((*doc)["outbounds"][1]["bind_interface"], "en7");
  const Json& rules = (*doc)["route"]["rules"];
  ASSERT_EQ(rules.size(), 4u);
  EXPECT_EQ(rules[2].dump(), R"({"outbound":"direct","process_path":[]})");
  EXPECT_EQ(rules[3].dump(), R"({"ip_is_private":true,"outbound":"direct"})");
}

TEST(TunConfig, AppRouteRulesSitBeforeThePrivateAddressRule) {
  struct Case {
    Json routes;
    std::string rule;  // compact JSON of route.rules[3]
    std::string final_route;
    std::string final_dns;
  };
  const Case cases[] = {
      {{{"enabled", true},
        {"mode", "bypass"},
        {"entries", {{{"kind", "name"}, {"value", "Browser"}}}}},
       R"({"outbound":"direct","process_path_regex":["(?i)[\\\\/]Browser$"]})",
       "proxy",
       "remote"},
      {{{"enabled", true},
        {"mode", "only"},
        {"entries",
         {{{"kind", "path"}, {"value", "/Applications/Editor.app/Contents/MacOS/Editor"}},
          {{"kind", "name"}, {"value", "a(b)"}}}}},
       R"({"outbound":"proxy","process_path_regex":["(?i)^/Applications/Editor\\.app/Contents/MacOS/Editor$","(?i)[\\\\/]a\\(b\\)$"]})",
       "direct",
       "direct"},
  };
  for (const auto& c : cases) {
    Json request = valid_request();
    request["app_routes"] = c.routes;
    auto doc = build_tun_config(request, "en0");
    ASSERT_TRUE(doc.ok()) << doc.error();
    const Json& rules = (*doc)["route"]["rules"];
    ASSERT_EQ(rules.size(), 5u);
    EXPECT_TRUE(rules[2].contains("process_path"));
    EXPECT_EQ(rules[3].dump(), c.rule);
    EXPECT_TRUE(rules[4].contains("ip_is_private"));
    EXPECT_EQ((*doc)["route"]["final"], c.final_route);
    EXPECT_EQ((*doc)["dns"]["final"], c.final_dns);
  }
  // The pattern text itself: nine characters before the name, two of them backslashes.
  Json request = valid_request();
  request["app_routes"] = cases[0].routes;
  EXPECT_EQ((*build_tun_config(request, "en0"))["route"]["rules"][3]["process_path_regex"][0],
            "(?i)[\\\\/]Browser$");
}

TEST(TunConfig, DisabledOrModeOnlyWithoutRulesKeepsFinals) {
  Json request = valid_request();
  request["app_routes"] = {{"enabled", false},
                           {"mode", "only"},
                           {"entries", {{{"kind", "name"}, {"value", "Browser"}}}}};
  auto doc = build_tun_config(request, "en0");
  ASSERT_TRUE(doc.ok()) << doc.error();
  EXPECT_EQ((*doc)["route"]["rules"].size(), 4u);
  EXPECT_EQ((*doc)["route"]["final"], "proxy");
  EXPECT_EQ((*doc)["dns"]["final"], "remote");
}

TEST(TunConfig, RegexEscape) {
  EXPECT_EQ(regex_escape(R"(a(b)[c]{d}^$.+*?|\)"), R"(a\(b\)\[c\]\{d\}\^\$\.\+\*\?\|\\)");
  EXPECT_EQ(regex_escape("/a-b/\xC3\xA9 x"), "/a-b/\xC3\xA9 x");
}

TEST(TunConfig, SameRequestSameBytes) {
  auto a = build_tun_config(valid_request(), "en0");
  auto b = build_tun_config(Json::parse(valid_request().dump()), "en0");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->dump(), b->dump());
}

TEST(TunConfig, TestConfigSample) {
  EXPECT_EQ(
      test_config_line(),
      R"({"dns":{"final":"remote","rules":[{"domain":["vpn.example.com"],"server":"direct"}],)"
      R"("servers":[{"detour":"proxy","server":"1.1.1.1","tag":"remote","type":"https"},)"
      R"({"detour":"direct","server":"1.1.1.1","tag":"direct","type":"https"}],)"
      R"("strategy":"ipv4_only"},"inbounds":[{"address":["172.29.231.1/30",)"
      R"("fdfe:dcba:9876::1/126"],"auto_route":true,"dns_mode":"hijack",)"
      R"("interface_name":"utun98","mtu":1400,"stack":"mixed","strict_route":true,)"
      R"("tag":"tun-in","type":"tun"}],"log":{"level":"warn"},"outbounds":[{"server":)"
      R"("127.0.0.1","server_port":17808,"tag":"proxy","type":"socks","version":"5"},)"
      R"({"bind_interface":"en0","tag":"direct","type":"direct"}],"route":)"
      R"({"default_domain_resolver":"direct","default_interface":"en0","final":"proxy",)"
      R"("rules":[{"action":"sniff"},{"action":"hijack-dns","protocol":"dns"},)"
      R"({"outbound":"direct","process_path":)"
      R"(["/Applications/Pavrin.app/Contents/Resources/xray/xray"]},)"
      R"({"ip_is_private":true,"outbound":"direct"}]}})"
      "\n");
}

}  // namespace
}  // namespace pavrin::helper
