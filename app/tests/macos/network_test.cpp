// The system proxy against the networksetup stand-in: reading, the status, enabling with its
// roll-back, giving back, switching off, and the exact calls each one makes.
#include "macos/network.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fake_mac.h"
#include "macos/apply_system_proxy.h"
#include "pavrin/testing/eventually.h"
#include "runtime/runtime.h"
#include "support/socks5_server.h"

namespace pavrin {
namespace {

using J = nlohmann::ordered_json;
using testing::active_service;
using testing::call;
using testing::FakeMac;

constexpr std::uint16_t kPort = 17809;
// Text that run_networksetup reports when a call listed in the fail-calls knob is refused; "{}"
// takes the option, and the trailing space is part of every expected error.
constexpr std::string_view kAdminError =
    "networksetup {}: ** Error: Command requires admin privileges. ";

// Fills the option into kAdminError: admin_error("-setwebproxystate") gives "networksetup
// -setwebproxystate: ** Error: Command requires admin privileges. ". The find always hits because
// the template holds "{}".
std::string admin_error(std::string_view option) {
  std::string text(kAdminError);
  return text.replace(text.find("{}"), 2, option);
}

// Builds one proxy entry of the service JSON. The port is JSON rather than a number so callers can
// pass printed texts such as "+8443", "http" or "" that read_service_proxy must parse.
J proxy(bool enabled, std::string server, J port, bool authenticated = false) {
  return J{{"enabled", enabled},
           {"server", std::move(server)},
           {"port", std::move(port)},
           {"authenticated", authenticated}};
}

// Web and secure proxies both on at host:port, with no SOCKS or automatic configuration. With the
// defaults this is the shape system_proxy_status reports as ours.
J ours(std::string host = "127.0.0.1", std::uint16_t port = kPort) {
  return J{{"web", proxy(true, host, port)}, {"secure", proxy(true, host, port)}};
}

// A user who once set every kind of proxy, with only the automatic configuration on.
J configured_user(std::string pac) {
  // Every manual proxy is off but still keeps a host and port, so the roll-back and give-back must
  // restore hosts, states, the URL, discovery and bypass each on its own.
  return J{{"web", proxy(false, "proxy.corp", 8080)},
           {"secure", proxy(false, "proxy.corp", 8443)},
           {"socks", proxy(false, "socks.corp", 1080)},
           {"autoproxy", {{"url", std::move(pac)}, {"enabled", true}}},
           {"discovery", true},
           {"bypass", {"*.corp", "intranet"}}};
}

// Arguments go in ProxySetting's field order: enabled, host, port, authenticated.
ProxySetting setting(bool enabled, std::string host, std::uint16_t port, bool auth = false) {
  return ProxySetting{enabled, std::move(host), port, auth};
}

// The bypass list that enabling writes; PointsEveryActiveServiceAtTheLocalPort reads the same
// eight entries back.
std::vector<std::string> bypass_call(const std::string& service) {
  return {call({"-setproxybypassdomains", service, "localhost", "127.0.0.1", "::1", "*.local",
                "169.254/16", "192.168/16", "10/8", "172.16/12"})};
}

std::vector<std::string> enable_calls(const std::string& s) {
  const std::string p = std::to_string(kPort);
  std::vector<std::string> calls = {
      call({"-setautoproxystate", s, "off"}),          call({"-setproxyautodiscovery", s, "off"}),
      call({"-setsocksfirewallproxystate", s, "off"}), call({"-setwebproxy", s, "127.0.0.1", p}),
      call({"-setsecurewebproxy", s, "127.0.0.1", p}),
  };
  calls.push_back(bypass_call(s).front());
  return calls;
}

// Takes the left list by value and appends the right one, so expected call sequences can be
// chained service by service in the order they happen.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// --- Parsing rules ---------------------------------------------------------------------------

TEST(LineValue, TakesTheFirstLineThatStartsWithTheLabel) {
  struct Case {
    std::string text;
    std::string label;
    std::string value;
  };
  // The "IPv6 IP address:" line does not match "IP address:", because the label has to start the
  // line.
  const Case cases[] = {
      {"Enabled: Yes\nServer: proxy\nPort: 80", "Server:", "proxy"},
      {"URL: first\nURL: second", "URL:", "first"},
      {"IPv6 IP address: none\nIP address: 10.0.0.5", "IP address:", "10.0.0.5"},
      {"Port: 80\r\nServer: x", "Port:", "80"},
      {"Server:   spaced host \t", "Server:", "spaced host"},
      {"Server:", "Server:", ""},
      {" Server: indented", "Server:", ""},
      {"server: lower", "Server:", ""},
      {"", "Server:", ""},
  };
  // The cases fix the rules: the first matching line wins, the label must start the line with the
  // same case, the value is trimmed of spaces, tabs and a trailing "\r", and a miss gives "".
  for (const Case& c : cases) EXPECT_EQ(line_value(c.text, c.label), c.value) << c.text;
}

TEST(ReadPort, AcceptsDigitsWithOnePlusUpTo65535) {
  struct Case {
    std::string text;
    std::uint16_t port;
  };
  // Accepted: at most one leading '+', then digits only, leading zeros allowed, up to 65535. Every
  // rejected text reads as 0, including "++80", "-80", "80 " and a number far past any integer
  // type.
  const Case cases[] = {
      {"8080", 8080}, {"+8080", 8080}, {"65535", 65535}, {"0080", 80}, {"0", 0},
      {"65536", 0},   {"70000", 0},    {"http", 0},      {"+", 0},     {"", 0},
      {"++80", 0},    {"-80", 0},      {"80 ", 0},       {"8o", 0},    {"99999999999999999999", 0}};
  for (const Case& c : cases) EXPECT_EQ(read_port(c.text), c.port) << c.text;
  // parse_port tells a real "0" apart from a rejected text, which read_port cannot do.
  EXPECT_EQ(parse_port("0"), std::optional<std::uint16_t>(0));
  EXPECT_EQ(parse_port("+"), std::nullopt);
}

TEST(DescribeProxy, AutomaticConfigurationFirstThenWebSecureSocks) {
  Service s;
  // An empty Service has no description. Each later assignment adds a setting that outranks the
  // ones set before it: SOCKS lowest, with a "SOCKS " prefix, then secure, then web, then
  // automatic configuration.
  EXPECT_EQ(describe_proxy(s), std::nullopt);
  s.socks = setting(true, "socks.corp", 1080);
  EXPECT_EQ(describe_proxy(s), "SOCKS socks.corp:1080");
  s.secure = setting(true, "secure.corp", 8443);
  EXPECT_EQ(describe_proxy(s), "secure.corp:8443");
  s.web = setting(true, "", 0);
  // An enabled web proxy wins even with an empty host and port 0, giving ":0".
  EXPECT_EQ(describe_proxy(s), ":0");
  s.pac_enabled = true;
  // Once pac_enabled is set, the URL is returned as stored, whether it is empty or the printed
  // "(null)".
  EXPECT_EQ(describe_proxy(s), "") << "an empty configuration URL is still a description";
  s.pac_url = "(null)";
  EXPECT_EQ(describe_proxy(s), "(null)");
}

TEST(IsOurProxy, NeedsTheExactLoopbackNameAndThePort) {
  EXPECT_TRUE(is_our_proxy(setting(true, "127.0.0.1", kPort), kPort));
  EXPECT_TRUE(is_our_proxy(setting(true, "localhost", kPort), kPort));
  EXPECT_FALSE(is_our_proxy(setting(false, "127.0.0.1", kPort), kPort));
  EXPECT_FALSE(is_our_proxy(setting(true, "127.0.0.1", kPort + 1), kPort));
  EXPECT_FALSE(is_our_proxy(setting(true, "127.0.0.2", kPort), kPort));
  EXPECT_FALSE(is_our_proxy(setting(true, "LocalHost", kPort), kPort));
  EXPECT_FALSE(is_our_proxy(setting(true, "::1", kPort), kPort));
}

TEST(ProxyTexts, OwnerLabelAndGiveBackLine) {
  // Ours has no owner label. Foreign carries its description. Every off status maps to not_set
  // with no detail, whatever its reason text.
  EXPECT_EQ(proxy_owner_label(ProxyStatus::ours()), std::nullopt);
  EXPECT_EQ(proxy_owner_label(ProxyStatus::foreign("proxy.corp:8080")),
            (ProxyInfo{"foreign", "proxy.corp:8080"}));
  EXPECT_EQ(proxy_owner_label(ProxyStatus::off("off")), (ProxyInfo{"not_set", std::nullopt}));
  EXPECT_EQ(proxy_owner_label(ProxyStatus::off("offline")), (ProxyInfo{"not_set", std::nullopt}));

  // nullopt means no service was changed by another program; a string names the services left as
  // they were.
  EXPECT_EQ(log_give_back_result(std::nullopt), "previous macOS proxy settings restored");
  EXPECT_EQ(log_give_back_result("Wi-Fi, Ethernet"),
            "proxy changed by another program, left as is: Wi-Fi, Ethernet");
}

TEST(LogProxyApplyResult, WriteErrorsThenTheReadBack) {
  struct Case {
    ProxyApplyResult result;
    std::vector<std::string> lines;
  };
  // Write errors are joined with "; " on one line ahead of the read-back line. Only a foreign
  // status adds "(unexpected proxy)", and an off status shows its reason.
  const Case cases[] = {
      {{ProxyStatus::ours(), {}}, {"[app] system proxy set to 127.0.0.1:17809, read back: ok"}},
      {{ProxyStatus::foreign("proxy.corp:8080"), {"a", "b"}},
       {"[app] system proxy write errors: a; b",
        "[app] system proxy NOT applied: read back proxy.corp:8080 (unexpected proxy)"}},
      {{ProxyStatus::off("offline"), {"No active physical network service"}},
       {"[app] system proxy write errors: No active physical network service",
        "[app] system proxy NOT applied: read back offline"}},
  };
  for (const Case& c : cases) {
    LogSink log;
    log_proxy_apply_result(log, kPort, c.result);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), c.lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Cuts each line up to the first space at index 11 or later, so only the text from the
      // "[app]" tag on is compared.
      EXPECT_EQ(lines[i].substr(lines[i].find(' ', 11) + 1), c.lines[i]);
    }
  }
}

// --- Reading through networksetup ----------------------------------------------------------

TEST(ActiveServices, EnabledAndWithAnIpv4Address) {
  FakeMac mac;
  mac.set_services(J::array({
      active_service("Wi-Fi"),
      J{{"name", "Bluetooth PAN"}, {"disabled", true}, {"ip", "10.1.1.1"}},
      J{{"name", "Thunderbolt Bridge"}},
      J{{"name", "iPhone USB"}, {"ip", "none"}},
      J{{"name", "Office"}, {"configuration", "Manual"}, {"ip", "0.0.0.0"}},
      J{{"name", "USB 10/100/1000 LAN"}, {"configuration", "Manual"}, {"ip", "10.0.0.5"}},
      active_service("Broken"),
  }));
  // fail-calls lists the calls to refuse, one per line, with arguments separated by tabs. A bare
  // option, as used further down, refuses that option for every service.
  mac.knob("fail-calls", "-getinfo\tBroken\n");
  EXPECT_EQ(list_active_services(mac.root()),
            (std::vector<std::string>{"Wi-Fi", "USB 10/100/1000 LAN"}));
  // No run may even name the disabled service, so it must be skipped before any per-service call
  // is made.
  for (const std::string& run : mac.runs()) {
    EXPECT_EQ(run.find("Bluetooth PAN"), std::string::npos) << "a disabled service is never read";
  }
}

TEST(ReadServiceProxy, ReadsEveryFieldAsPrinted) {
  FakeMac mac;
  // Wi-Fi checks "+8443" parsing to 8443 and a disabled, authenticated secure proxy keeping its
  // host and port. Bad ports and Empty port feed texts that read_port rejects.
  mac.set_services(J::array({
      active_service("Wi-Fi", {{"web", proxy(true, "proxy.corp", 8080)},
                               {"secure", proxy(false, "secure.corp", "+8443", true)},
                               {"socks", proxy(true, "socks.corp", 1080)},
                               {"autoproxy", {{"url", "http://wpad/proxy.pac"}, {"enabled", true}}},
                               {"discovery", true},
                               {"bypass", {"*.local", "169.254/16"}}}),
      active_service("Bad ports", {{"web", proxy(true, "a", 70000)},
                                   {"secure", proxy(true, "b", "http")},
                                   {"socks", proxy(true, "c", "+")}}),
      active_service("Empty port", {{"web", proxy(true, "d", "")}}),
  }));
  Service wifi;
  wifi.name = "Wi-Fi";
  wifi.web = setting(true, "proxy.corp", 8080);
  wifi.secure = setting(false, "secure.corp", 8443, true);
  wifi.socks = setting(true, "socks.corp", 1080);
  wifi.pac_enabled = true;
  wifi.pac_url = "http://wpad/proxy.pac";
  wifi.discovery = true;
  wifi.bypass = {"*.local", "169.254/16"};
  EXPECT_EQ(read_service_proxy(mac.root(), "Wi-Fi"), wifi);

  // A rejected port becomes 0 while the enabled flag and the host stay. A service without
  // automatic configuration keeps the printed "(null)" URL.
  const Service bad = read_service_proxy(mac.root(), "Bad ports");
  EXPECT_EQ(bad.web, setting(true, "a", 0));
  EXPECT_EQ(bad.secure, setting(true, "b", 0));
  EXPECT_EQ(bad.socks, setting(true, "c", 0));
  EXPECT_EQ(bad.pac_url, "(null)") << "kept as networksetup prints it";
  EXPECT_FALSE(bad.discovery);
  EXPECT_TRUE(bad.bypass.empty()) << "\"There aren't any ...\" is no entry";
  EXPECT_EQ(read_service_proxy(mac.root(), "Empty port").web, setting(true, "d", 0));

  // A service that is gone reads as all empty.
  Service gone;
  gone.name = "Gone";
  EXPECT_EQ(read_service_proxy(mac.root(), "Gone"), gone);
  // Four reads, Gone included, at six networksetup runs each: a service that does not exist costs
  // as many runs as one that does.
  EXPECT_EQ(mac.runs().size(), 4u * 6u);
}

TEST(SystemProxyStatus, ReadsOursForeignAndOff) {
  const std::string p = std::to_string(kPort);
  struct Case {
    const char* name;
    J services;
    ProxyStatus status;
    std::string description;
  };
  // Status is ours only when every active service is ours. Any extra setting on any service makes
  // it foreign. The status text and system_proxy_description both come from the first service that
  // has a description, as "second adds SOCKS" and "only the second service has a proxy" show.
  const Case cases[] = {
      {"no active service", J::array({J{{"name", "Wi-Fi"}}}),
       ProxyStatus::off("no active physical network service"), "off"},
      {"nothing set", J::array({active_service("Wi-Fi")}), ProxyStatus::off("off"), "off"},
      {"two services ours",
       J::array({active_service("Wi-Fi", ours()), active_service("Ethernet", ours())}),
       ProxyStatus::ours(), "127.0.0.1:" + p},
      {"second adds SOCKS",
       J::array({active_service("Wi-Fi", ours()),
                 active_service("Ethernet", {{"web", proxy(true, "127.0.0.1", kPort)},
                                             {"secure", proxy(true, "127.0.0.1", kPort)},
                                             {"socks", proxy(true, "127.0.0.1", 1080)}})}),
       ProxyStatus::foreign("127.0.0.1:" + p), "127.0.0.1:" + p},
      {"automatic configuration on top",
       J::array({active_service("Wi-Fi",
                                {{"web", proxy(true, "127.0.0.1", kPort)},
                                 {"secure", proxy(true, "127.0.0.1", kPort)},
                                 {"autoproxy", {{"url", "http://p/x.pac"}, {"enabled", true}}}})}),
       ProxyStatus::foreign("http://p/x.pac"), "http://p/x.pac"},
      {"localhost", J::array({active_service("Wi-Fi", ours("localhost"))}), ProxyStatus::ours(),
       "localhost:" + p},
      {"another loopback address", J::array({active_service("Wi-Fi", ours("127.0.0.2"))}),
       ProxyStatus::foreign("127.0.0.2:" + p), "127.0.0.2:" + p},
      {"localhost in capitals", J::array({active_service("Wi-Fi", ours("LocalHost"))}),
       ProxyStatus::foreign("LocalHost:" + p), "LocalHost:" + p},
      {"another port", J::array({active_service("Wi-Fi", ours("127.0.0.1", 9000))}),
       ProxyStatus::foreign("127.0.0.1:9000"), "127.0.0.1:9000"},
      {"only the second service has a proxy",
       J::array({active_service("Wi-Fi"),
                 active_service("Ethernet", {{"socks", proxy(true, "s", 1080)}})}),
       ProxyStatus::foreign("SOCKS s:1080"), "SOCKS s:1080"},
  };
  for (const Case& c : cases) {
    // A new FakeMac for each case, so one case's services and recorded calls cannot leak into the
    // next.
    FakeMac mac;
    mac.set_services(c.services);
    EXPECT_EQ(system_proxy_status(mac.root(), kPort), c.status) << c.name;
    EXPECT_EQ(system_proxy_description(mac.root()), c.description) << c.name;
  }
}

TEST(SystemProxyStatus, SnapshotCarriesTheFirstDescription) {
  FakeMac mac;
  mac.set_services(
      J::array({active_service("Wi-Fi"), active_service("Ethernet", {{"web", proxy(true, "a", 1)}}),
                active_service("USB", {{"web", proxy(true, "b", 2)}})}));
  // The snapshot lists every active service in order, Wi-Fi included although it has nothing set.
  // server is the first description, from Ethernet, and enable is 1 although two services have a
  // proxy.
  const ProxyBackup b = snapshot_system_proxy(mac.root());
  EXPECT_EQ(b.enable, 1u);
  EXPECT_EQ(b.server, "a:1");
  ASSERT_EQ(b.services.size(), 3u);
  EXPECT_EQ(b.services[2].name, "USB");
}

TEST(LocalProxyDead, OnlyForALoopbackHostAndPortWithoutListener) {
  // live is a loopback port with a listener; dead is one this test treats as having none.
  testing::SilentListener live;
  const std::uint16_t dead = testing::unused_loopback_port();
  struct Case {
    std::string description;
    bool dead;
  };
  const Case cases[] = {
      {"127.0.0.1:" + std::to_string(dead), true},
      {"localhost:" + std::to_string(dead), true},
      {"127.0.0.1:" + std::to_string(live.port()), false},
      {"localhost:" + std::to_string(live.port()), false},
      {"SOCKS 127.0.0.1:" + std::to_string(dead), false},
      {"http://127.0.0.1:" + std::to_string(dead) + "/proxy.pac", false},
      {"127.0.0.2:" + std::to_string(dead), false},
      {"127.0.0.1:http", false},
      {"127.0.0.1", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(loopback_proxy_dead(c.description), c.dead) << c.description;

  // local_proxy_dead applies the same check to the system's description, so a dead port behind
  // SOCKS, or no proxy at all, is not dead.
  FakeMac mac;
  mac.set_services(J::array({active_service("Wi-Fi", ours("127.0.0.1", dead))}));
  EXPECT_TRUE(local_proxy_dead(mac.root()));
  mac.set_services(
      J::array({active_service("Wi-Fi", {{"socks", proxy(true, "127.0.0.1", dead)}})}));
  EXPECT_FALSE(local_proxy_dead(mac.root()));
  mac.set_services(J::array({active_service("Wi-Fi")}));
  EXPECT_FALSE(local_proxy_dead(mac.root())) << "no proxy at all";
}

TEST(RunNetworksetup, FailureTextsAndAMissingTool) {
  FakeMac mac;
  // A bare option: -setwebproxystate is refused for any service.
  mac.knob("fail-calls", "-setwebproxystate\n");
  auto r = run_networksetup(mac.root(), {"-setwebproxystate", "Wi-Fi", "off"});
  ASSERT_FALSE(r.ok());
  // A refusal reads "networksetup <option>: <printed text> ", with the trailing space.
  EXPECT_EQ(r.error(), admin_error("-setwebproxystate"));
  r = run_networksetup(mac.root(), {"-getinfo", "Nowhere"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "networksetup -getinfo: Nowhere is not a recognized network service.\n"
            "** Error: The parameters were not valid. ");
  r = run_networksetup(mac.root(), {"-bogus"});
  ASSERT_FALSE(r.ok());
  // An option FakeMac does not know fails the same way, with two spaces after the colon.
  EXPECT_EQ(r.error(),
            "networksetup -bogus:  networksetup (stand-in): unsupported arguments: -bogus");
  EXPECT_EQ(run_networksetup(mac.root(), {"-getproxyautodiscovery", "Wi-Fi"}).value(),
            "Auto Proxy Discovery: Off");

  // Without the tool every read is empty, so no service is active.
  testing::TempDir empty;
  // A root without the networksetup tool: the run fails with the OS error text, the status finds
  // no active service, and enabling returns offline with one error.
  const SystemRoot nowhere(empty.path());
  r = run_networksetup(nowhere, {"-listallnetworkservices"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(system_proxy_status(nowhere, kPort),
            ProxyStatus::off("no active physical network service"));
  EXPECT_EQ(
      enable_system_proxy(nowhere, kPort),
      (ProxyApplyResult{ProxyStatus::off("offline"), {"No active physical network service"}}));
}

TEST(RunNetworksetup, AnErrorMarkerFailsACallThatExitsWithSuccess) {
  struct Case {
    const char* form;
    // form picks how the refused call prints while it still exits with status 0.
    std::string text;  // what the refused call prints, status 0
  };
  const Case cases[] = {
      {"error-status-0", "** Error: Command requires admin privileges."},
      {"root", "You need to be root to run this command."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    FakeMac mac;
    mac.set_services(J::array({active_service("Wi-Fi", configured_user("http://wpad/proxy.pac"))}));
    // Taken before any knob is set, so it holds the settings as configured.
    const ProxyBackup before = snapshot_system_proxy(mac.root());
    mac.knob("fail-form", c.form);
    // Both Wi-Fi's secure write and its SOCKS read are refused.
    mac.knob("fail-calls", "-setsecurewebproxy\tWi-Fi\n-getsocksfirewallproxy\tWi-Fi\n");
    const std::string failure = "networksetup -setsecurewebproxy: " + c.text + " ";

    auto r = run_networksetup(mac.root(), {"-setsecurewebproxy", "Wi-Fi", "127.0.0.1", "1"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), failure);
    // A read that prints a marker reads as empty output.
    EXPECT_EQ(read_service_proxy(mac.root(), "Wi-Fi").socks, setting(false, "", 0));
    // A write that prints one is a failure: enabling rolls back and says so.
    const ProxyApplyResult applied = enable_system_proxy(mac.root(), kPort);
    // One failure from enabling and one from the roll-back's secure write. The foreign PAC status
    // shows that the roll-back turned automatic configuration back on.
    EXPECT_EQ(applied.errors, (std::vector<std::string>{failure, failure}));
    EXPECT_EQ(applied.status, ProxyStatus::foreign("http://wpad/proxy.pac"));
    // Once calls succeed again the snapshot matches before, so the refused writes left nothing
    // changed.
    mac.remove_knob("fail-calls");
    EXPECT_EQ(snapshot_system_proxy(mac.root()), before);
  }
}

// --- Enabling ---------------------------------------------------------------------------------

TEST(EnableSystemProxy, PointsEveryActiveServiceAtTheLocalPort) {
  FakeMac mac;
  mac.set_services(J::array({active_service("Wi-Fi", configured_user("http://wpad/proxy.pac")),
                             J{{"name", "Bluetooth PAN"}, {"disabled", true}, {"ip", "10.1.1.1"}},
                             active_service("USB 10/100/1000 LAN")}));
  // The disabled Bluetooth PAN gets no writes, and the active services are written in listing
  // order.
  const ProxyApplyResult r = enable_system_proxy(mac.root(), kPort);
  EXPECT_EQ(r, (ProxyApplyResult{ProxyStatus::ours(), {}}));
  EXPECT_EQ(mac.writes(), enable_calls("Wi-Fi") + enable_calls("USB 10/100/1000 LAN"));
  // The read-back lists the services afresh after the last write.
  const std::vector<std::string> runs = mac.runs();
  // last_write is the last "-set" run, found by scanning from the end. The search between the end
  // and that point finds a listing only if one happened after that write.
  const auto last_write = std::find_if(
      runs.rbegin(), runs.rend(), [](const std::string& run) { return run.starts_with("-set"); });
  EXPECT_NE(std::find(runs.rbegin(), last_write, "-listallnetworkservices"), last_write);

  const Service wifi = read_service_proxy(mac.root(), "Wi-Fi");
  EXPECT_EQ(wifi.web, setting(true, "127.0.0.1", kPort));
  EXPECT_EQ(wifi.secure, setting(true, "127.0.0.1", kPort));
  // SOCKS keeps its host and port but stays off. Automatic configuration and discovery are off,
  // and the bypass list is replaced entirely, so the corporate entries are gone.
  EXPECT_EQ(wifi.socks, setting(false, "socks.corp", 1080));
  EXPECT_FALSE(wifi.pac_enabled);
  EXPECT_FALSE(wifi.discovery);
  EXPECT_EQ(wifi.bypass,
            (std::vector<std::string>{"localhost", "127.0.0.1", "::1", "*.local", "169.254/16",
                                      "192.168/16", "10/8", "172.16/12"}));
}

TEST(EnableSystemProxy, NoActiveServiceWritesNothing) {
  FakeMac mac;
  // A service without an address is not active, so enabling has nothing to write.
  mac.set_services(J::array({J{{"name", "Wi-Fi"}}}));
  EXPECT_EQ(
      enable_system_proxy(mac.root(), kPort),
      (ProxyApplyResult{ProxyStatus::off("offline"), {"No active physical network service"}}));
  EXPECT_TRUE(mac.writes().empty());
}

TEST(EnableSystemProxy, LeavesAnAuthenticatedProxyAlone) {
  FakeMac mac;
  // An authenticated SOCKS proxy on Ethernet blocks the whole enable, even though it is disabled.
  // Wi-Fi is left alone too, the status describes Wi-Fi's proxy, and the services file stays
  // unchanged.
  mac.set_services(
      J::array({active_service("Wi-Fi", {{"web", proxy(true, "proxy.corp", 8080)}}),
                active_service("Ethernet", {{"socks", proxy(false, "socks.corp", 1080, true)}})}));
  const std::string before = mac.services_file();
  EXPECT_EQ(enable_system_proxy(mac.root(), kPort),
            (ProxyApplyResult{ProxyStatus::foreign("proxy.corp:8080"),
                              {"An authenticated proxy is already configured; it was left "
                               "unchanged"}}));
  EXPECT_TRUE(mac.writes().empty());
  EXPECT_EQ(mac.services_file(), before);
}

TEST(EnableSystemProxy, AFailedWriteRollsEveryServiceBack) {
  FakeMac mac;
  // Ethernet differs from Wi-Fi in three places so the roll-back writes show each one: web "on",
  // automatic configuration "off", and an empty bypass written as "Empty".
  J ethernet = configured_user("http://wpad.office/proxy.pac");
  ethernet["autoproxy"]["enabled"] = false;
  ethernet["web"]["enabled"] = true;
  ethernet["bypass"] = J::array();
  mac.set_services(J::array({active_service("Wi-Fi", configured_user("http://wpad/proxy.pac")),
                             active_service("Ethernet", ethernet)}));
  const ProxyBackup before = snapshot_system_proxy(mac.root());
  // Clears the calls made by the snapshot, so writes() holds only the enable and roll-back calls.
  mac.forget_calls();
  // The second service's secure web proxy cannot be written, also when it is rolled back.
  mac.knob("fail-calls", "-setsecurewebproxy\tEthernet\n");

  const ProxyApplyResult r = enable_system_proxy(mac.root(), kPort);
  // The same refused call appears twice: once while enabling and once while rolling back.
  EXPECT_EQ(r.errors, (std::vector<std::string>{admin_error("-setsecurewebproxy"),
                                                admin_error("-setsecurewebproxy")}));
  // The read-back after the roll-back shows Wi-Fi's restored PAC URL.
  EXPECT_EQ(r.status, ProxyStatus::foreign("http://wpad/proxy.pac"));

  // Roll-back order for each service: host then state for web, secure and SOCKS, then the URL, its
  // state, discovery and bypass.
  const std::vector<std::string> restore_wifi = {
      call({"-setwebproxy", "Wi-Fi", "proxy.corp", "8080"}),
      call({"-setwebproxystate", "Wi-Fi", "off"}),
      call({"-setsecurewebproxy", "Wi-Fi", "proxy.corp", "8443"}),
      call({"-setsecurewebproxystate", "Wi-Fi", "off"}),
      call({"-setsocksfirewallproxy", "Wi-Fi", "socks.corp", "1080"}),
      call({"-setsocksfirewallproxystate", "Wi-Fi", "off"}),
      call({"-setautoproxyurl", "Wi-Fi", "http://wpad/proxy.pac"}),
      call({"-setautoproxystate", "Wi-Fi", "on"}),
      call({"-setproxyautodiscovery", "Wi-Fi", "on"}),
      call({"-setproxybypassdomains", "Wi-Fi", "*.corp", "intranet"}),
  };
  const std::vector<std::string> restore_ethernet = {
      call({"-setwebproxy", "Ethernet", "proxy.corp", "8080"}),
      call({"-setwebproxystate", "Ethernet", "on"}),
      call({"-setsecurewebproxy", "Ethernet", "proxy.corp", "8443"}),
      call({"-setsecurewebproxystate", "Ethernet", "off"}),
      call({"-setsocksfirewallproxy", "Ethernet", "socks.corp", "1080"}),
      call({"-setsocksfirewallproxystate", "Ethernet", "off"}),
      call({"-setautoproxyurl", "Ethernet", "http://wpad.office/proxy.pac"}),
      call({"-setautoproxystate", "Ethernet", "off"}),
      call({"-setproxyautodiscovery", "Ethernet", "on"}),
      call({"-setproxybypassdomains", "Ethernet", "Empty"}),
  };
  // Enabling carries on past the refused write through Ethernet's bypass, then rolls back every
  // service, Wi-Fi included, in listing order.
  EXPECT_EQ(mac.writes(),
            enable_calls("Wi-Fi") + enable_calls("Ethernet") + restore_wifi + restore_ethernet);

  mac.remove_knob("fail-calls");
  // Ethernet's secure proxy never changed, because the write that would have changed it was
  // refused.
  EXPECT_EQ(snapshot_system_proxy(mac.root()), before) << "every service as it was";
}

TEST(EnableSystemProxy, ReadBackShowsWhatAFailedRollBackLeft) {
  FakeMac mac;
  mac.set_services(J::array({active_service("Wi-Fi")}));
  // The bypass write is refused for every service, so enabling fails and the roll-back's bypass
  // write fails as well.
  mac.knob("fail-calls", "-setproxybypassdomains\n");
  const ProxyApplyResult r = enable_system_proxy(mac.root(), kPort);
  EXPECT_EQ(r.errors, (std::vector<std::string>{admin_error("-setproxybypassdomains"),
                                                admin_error("-setproxybypassdomains")}));
  // The roll-back turned both proxies off again; their hosts stay (networksetup cannot clear
  // a host), which is invisible while they are off.
  EXPECT_EQ(r.status, ProxyStatus::off("off"));
  const Service wifi = read_service_proxy(mac.root(), "Wi-Fi");
  EXPECT_FALSE(wifi.web.enabled);
  EXPECT_FALSE(wifi.secure.enabled);
}

TEST(ApplySystemProxy, RunsOnTheBlockingPool) {
  FakeMac mac;
  mac.set_services(J::array({active_service("Wi-Fi")}));
  Runtime runtime(1, 1);
  // The result is written on the runtime's thread and polled here, so every access holds m.
  std::optional<ProxyApplyResult> result;
  std::mutex m;
  // A lambda without captures that takes references as parameters: the coroutine frame keeps its
  // parameters, while captures would live in the closure temporary that is gone after the call.
  // The referenced locals outlive the task because shutdown runs before they leave scope.
  auto task = [](Runtime& rt, std::optional<ProxyApplyResult>& out,
                 std::mutex& mu) -> asio::awaitable<void> {
    // The task reads through SystemRoot::built_in(), not mac.root(), so the expected ours status
    // needs that root to see the Wi-Fi service set up above.
    const SystemRoot root = SystemRoot::built_in();
    ProxyApplyResult r = co_await apply_system_proxy(rt, root, kPort);
    std::lock_guard lock(mu);
    out = std::move(r);
  };
  runtime.spawn(task(runtime, result, m));
  // A generous limit: the job runs a dozen networksetup processes, slow on a loaded machine.
  (void)testing::eventually(
      [&] {
        std::lock_guard lock(m);
        return result.has_value();
      },
      std::chrono::seconds(60), std::chrono::milliseconds(10));
  // Shutdown stops the runtime before result is read. The assertion then reports a timeout,
  // because eventually's return value is discarded.
  runtime.shutdown();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, ProxyStatus::ours());
}

// --- Restoring and giving back -----------------------------------------------------------

TEST(RestoreServiceProxy, WritesOnlyWhatCanBeWrittenBack) {
  FakeMac mac;
  mac.set_services(J::array({active_service("Wi-Fi")}));
  Service s;
  s.name = "Wi-Fi";
  s.web = setting(true, "", 8080);                    // no host: state only
  s.secure = setting(true, "secure.corp", 0);         // no port: state only
  s.socks = setting(true, "socks.corp", 1080, true);  // authenticated: state only
  // A "(null)" URL is not written back; only the automatic configuration state is.
  s.pac_url = "(null)";
  s.pac_enabled = false;
  std::vector<std::string> errors;
  // A host is written back only when it is non-empty, its port is non-zero and it is not
  // authenticated; otherwise only the state goes out. An empty bypass list is sent as "Empty".
  restore_service_proxy(mac.root(), s, errors);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(mac.writes(), (std::vector<std::string>{
                              call({"-setwebproxystate", "Wi-Fi", "on"}),
                              call({"-setsecurewebproxystate", "Wi-Fi", "on"}),
                              call({"-setsocksfirewallproxystate", "Wi-Fi", "on"}),
                              call({"-setautoproxystate", "Wi-Fi", "off"}),
                              call({"-setproxyautodiscovery", "Wi-Fi", "off"}),
                              call({"-setproxybypassdomains", "Wi-Fi", "Empty"}),
                          }));

  // Failures are collected and the rest still runs.
  mac.forget_calls();
  mac.knob("fail-calls", "-setwebproxystate\n-setproxyautodiscovery\n");
  // An empty URL is not written either, so the write count stays at six.
  s.pac_url = "";
  restore_service_proxy(mac.root(), s, errors);
  // errors was still empty, so it now holds just the two refused calls, in call order.
  EXPECT_EQ(errors, (std::vector<std::string>{admin_error("-setwebproxystate"),
                                              admin_error("-setproxyautodiscovery")}));
  // Refused calls still count among the writes, and the calls after each failure still run.
  EXPECT_EQ(mac.writes().size(), 6u);
}

TEST(GiveBack, WithTheMarkRestoresServicesThatAreStillOurs) {
  FakeMac mac;
  mac.set_services(J::array({active_service("Wi-Fi", configured_user("http://wpad/proxy.pac")),
                             active_service("Ethernet")}));
  // Backup taken before enabling.
  const ProxyBackup backup = snapshot_system_proxy(mac.root());
  ASSERT_EQ(enable_system_proxy(mac.root(), kPort).status, ProxyStatus::ours());
  mac.forget_calls();

  // With the mark and kPort, every service whose entries are still ours is restored in full. An
  // empty result means nothing was changed by others and no call failed.
  const ProxyGiveBackResult r = give_back_proxy_settings(mac.root(), backup.services, true, kPort);
  EXPECT_EQ(r, ProxyGiveBackResult{});
  // Ten writes for Wi-Fi, matching restore_wifi above, and six state-only writes for Ethernet,
  // whose backup has nothing set.
  EXPECT_EQ(mac.writes().size(), 10u + 6u);
  const ProxyBackup after = snapshot_system_proxy(mac.root());
  EXPECT_EQ(after.services[0], backup.services[0]);
  EXPECT_EQ(after.services[1].bypass, backup.services[1].bypass);
  // Ethernet only has its web state and bypass compared; the host written while enabling is not
  // checked.
  EXPECT_FALSE(after.services[1].web.enabled);
}

TEST(GiveBack, WithTheMarkResetsOnlyOurOwnEntriesOfAChangedService) {
  FakeMac mac;
  mac.set_services(J::array({active_service("Wi-Fi", configured_user("http://wpad/proxy.pac"))}));
  const ProxyBackup backup = snapshot_system_proxy(mac.root());
  ASSERT_EQ(enable_system_proxy(mac.root(), kPort).status, ProxyStatus::ours());
  // Another program moves the secure web proxy elsewhere.
  ASSERT_TRUE(run_networksetup(mac.root(), {"-setsecurewebproxy", "Wi-Fi", "other", "3128"}));
  mac.forget_calls();

  const ProxyGiveBackResult r = give_back_proxy_settings(mac.root(), backup.services, true, kPort);
  // The service is named as changed. Only its web entry, still ours, gets its backup host and
  // state back. The secure entry, automatic configuration, discovery and bypass stay as enabling
  // and the other program left them.
  EXPECT_EQ(r.changed, "Wi-Fi");
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(mac.writes(), (std::vector<std::string>{
                              call({"-setwebproxy", "Wi-Fi", "proxy.corp", "8080"}),
                              call({"-setwebproxystate", "Wi-Fi", "off"}),
                          }));
  const Service now = read_service_proxy(mac.root(), "Wi-Fi");
  EXPECT_EQ(now.web, backup.services[0].web);
  EXPECT_EQ(now.secure, setting(true, "other", 3128));
  EXPECT_FALSE(now.discovery) << "the rest stays as the other program found it";
}

TEST(GiveBack, WithoutTheMarkRestoresServicesOnLoopbackHosts) {
  FakeMac mac;
  // Without the mark the port plays no part, so any value on a loopback host qualifies.
  const std::uint16_t any = 4242;
  mac.set_services(J::array({
      active_service("Wi-Fi", {{"web", proxy(false, "localhost", any)},
                               {"secure", proxy(true, "127.0.0.1", any + 1)}}),
      active_service("Ethernet", {{"web", proxy(true, "127.0.0.1", kPort)},
                                  {"secure", proxy(true, "proxy.other", 3128)}}),
  }));
  Service wifi;
  wifi.name = "Wi-Fi";
  wifi.web = setting(true, "proxy.corp", 8080);
  wifi.discovery = true;
  wifi.bypass = {"*.corp"};
  Service ethernet = wifi;
  ethernet.name = "Ethernet";
  Service gone = wifi;
  gone.name = "Gone";

  const ProxyGiveBackResult r =
      give_back_proxy_settings(mac.root(), {wifi, ethernet, gone}, false, 0);
  EXPECT_EQ(r.changed, "Ethernet, Gone");
  EXPECT_TRUE(r.errors.empty());
  // Wi-Fi's backup has no secure or SOCKS host and no URL, so those entries get state writes only.
  EXPECT_EQ(mac.writes(), (std::vector<std::string>{
                              call({"-setwebproxy", "Wi-Fi", "proxy.corp", "8080"}),
                              call({"-setwebproxystate", "Wi-Fi", "on"}),
                              call({"-setsecurewebproxystate", "Wi-Fi", "off"}),
                              call({"-setsocksfirewallproxystate", "Wi-Fi", "off"}),
                              call({"-setautoproxystate", "Wi-Fi", "off"}),
                              call({"-setproxyautodiscovery", "Wi-Fi", "on"}),
                              call({"-setproxybypassdomains", "Wi-Fi", "*.corp"}),
                          }));
}

TEST(GiveBack, CollectsEveryFailureAndGoesOn) {
  FakeMac mac;
  mac.set_services(J::array({active_service("Wi-Fi", ours()), active_service("Ethernet", ours())}));
  Service wifi;
  wifi.name = "Wi-Fi";
  Service ethernet;
  ethernet.name = "Ethernet";
  mac.knob("fail-calls", "-setwebproxystate\n");
  // Empty backups give six state-only writes per service, twelve in all. Each refused web state
  // adds one error and the rest still runs. Both services were ours, so changed stays empty.
  const ProxyGiveBackResult r = give_back_proxy_settings(mac.root(), {wifi, ethernet}, true, kPort);
  EXPECT_EQ(r.changed, std::nullopt);
  EXPECT_EQ(r.errors, (std::vector<std::string>{admin_error("-setwebproxystate"),
                                                admin_error("-setwebproxystate")}));
  EXPECT_EQ(mac.writes().size(), 12u);
}

// --- Switching off ------------------------------------------------------------------------

std::vector<std::string> switch_off_calls(std::initializer_list<const char*> services) {
  // Each service gets four "off" writes in this order; discovery and bypass are never written.
  std::vector<std::string> calls;
  for (const char* s : services) {
    for (const char* c : {"-setwebproxystate", "-setsecurewebproxystate",
                          "-setsocksfirewallproxystate", "-setautoproxystate"}) {
      calls.push_back(call({c, s, "off"}));
    }
  }
  return calls;
}

// Backup slot kept in memory. take() runs only while no backup is held, so the first backup stays,
// and saves counts every call whether or not it took one.
class SettingsSlot : public ProxyBackupSlot {
 public:
  Status keep_on_disk(const std::function<ProxyBackup()>& take) override {
    // Held so that a concurrent switch-off cannot run take() twice or lose a save.
    std::lock_guard lock(mutex);
    if (!settings.proxy_backup) settings.proxy_backup = take();
    ++saves;
    return {};
  }

  std::mutex mutex;
  Settings settings = default_settings();
  int saves = 0;
};

TEST(SwitchOffSystemProxy, TurnsEveryProxyOffAndKeepsABackup) {
  FakeMac mac;
  mac.set_services(J::array({active_service("Wi-Fi", configured_user("http://wpad/proxy.pac")),
                             active_service("Ethernet", ours())}));
  const ProxyBackup before = snapshot_system_proxy(mac.root());
  mac.forget_calls();

  SettingsSlot slot;
  // The returned error list is empty on success, the stored backup equals the snapshot from
  // before, and exactly one save happened.
  EXPECT_TRUE(switch_off_system_proxy(mac.root(), slot)->empty());
  EXPECT_EQ(slot.settings.proxy_backup, before);
  EXPECT_EQ(slot.saves, 1);
  const std::vector<std::string> expected = switch_off_calls({"Wi-Fi", "Ethernet"});
  EXPECT_EQ(mac.writes(), expected);
  EXPECT_EQ(system_proxy_status(mac.root(), kPort), ProxyStatus::off("off"));
  const Service wifi = read_service_proxy(mac.root(), "Wi-Fi");
  EXPECT_TRUE(wifi.discovery) << "discovery is left as it is";
  EXPECT_EQ(wifi.bypass, before.services[0].bypass);

  // A stored backup is never replaced.
  mac.forget_calls();
  // Only Ethernet's automatic configuration state is refused this time.
  mac.knob("fail-calls", "-setautoproxystate\tEthernet\n");
  const auto errors = switch_off_system_proxy(mac.root(), slot);
  // On the second call take() does not run because a backup exists, saves rises to 2, and the same
  // eight writes are made, the refused one among them.
  EXPECT_EQ(*errors, std::vector<std::string>{admin_error("-setautoproxystate")});
  EXPECT_EQ(slot.settings.proxy_backup, before);
  EXPECT_EQ(slot.saves, 2);
  EXPECT_EQ(mac.writes(), expected);
}

TEST(SwitchOffSystemProxy, SwitchesOffTheServicesThereAfterTheBackup) {
  FakeMac mac;
  mac.set_services(J::array({active_service("Wi-Fi", ours()), active_service("Ethernet", ours())}));
  // While the backup is taken, Ethernet goes down and USB comes up.
  struct ChangingSlot : SettingsSlot {
    // Changes the services inside keep_on_disk, right after take() has run, so the switch-off sees
    // a different listing than the backup did.
    Status keep_on_disk(const std::function<ProxyBackup()>& take) override {
      return SettingsSlot::keep_on_disk([&] {
        ProxyBackup backup = take();
        mac->set_services(J::array({active_service("Wi-Fi", ours()), J{{"name", "Ethernet"}},
                                    active_service("USB", ours())}));
        return backup;
      });
    }
    // Set after construction, since slot is declared in the struct statement itself.
    const FakeMac* mac = nullptr;
  } slot;
  slot.mac = &mac;
  // The backup holds Wi-Fi and Ethernet, while the writes go to the services listed after
  // keep_on_disk returns: Wi-Fi and USB. Ethernet, now without an address, gets none.
  EXPECT_TRUE(switch_off_system_proxy(mac.root(), slot)->empty());
  ASSERT_TRUE(slot.settings.proxy_backup);
  EXPECT_EQ(slot.settings.proxy_backup->services.size(), 2u) << "Wi-Fi and Ethernet";
  EXPECT_EQ(mac.writes(), switch_off_calls({"Wi-Fi", "USB"}));
}

}  // namespace
}  // namespace pavrin
