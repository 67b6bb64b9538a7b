// Crash recovery of the system proxy at start: in process for the decision, and with a real
// process killed by SIGKILL for what a user meets after a crash.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fake_mac.h"
#include "macos/network.h"
#include "pavrin/process.h"
#include "proxy_driver.h"
#include "proxy_users.h"
#include "support/socks5_server.h"

namespace pavrin {
namespace {

using J = nlohmann::ordered_json;
using testing::active_service;
using testing::FakeMac;
using testing::proxy_entry;
using testing::run_proxy_driver;

constexpr std::string_view kRecovered = "[app] recovered after an unexpected exit, system proxy: ";

// A service as the application leaves it: both web proxies at `host`:`port`, its bypass list.
J pointing_at(std::string host, std::uint16_t port) {
  J bypass = J::array();
  for (std::string_view entry : kLocalProxyBypass) bypass.push_back(entry);
  return J{{"web", proxy_entry(true, host, port)},
           {"secure", proxy_entry(true, host, port)},
           {"bypass", std::move(bypass)}};
}

// A user with a proxy setting of every kind across three active services, and two services
// that are not active.
J users_mac() {
  return J::array({
      active_service("Wi-Fi",
                     {{"web", proxy_entry(false, "proxy.corp", 8080)},
                      {"secure", proxy_entry(false, "proxy.corp", 8443)},
                      {"socks", proxy_entry(false, "socks.corp", 1080)},
                      {"autoproxy", {{"url", "http://wpad.corp/proxy.pac"}, {"enabled", true}}},
                      {"discovery", true},
                      {"bypass", {"*.corp", "intranet"}}}),
      J{{"name", "Bluetooth PAN"}, {"disabled", true}, {"ip", "10.1.1.1"}},
      active_service("USB 10/100/1000 LAN", {{"web", proxy_entry(true, "proxy.lan", 3128)},
                                             {"secure", proxy_entry(true, "proxy.lan", 3129)},
                                             {"socks", proxy_entry(false, "socks.lan", 1080)},
                                             {"bypass", {"*.lan"}}}),
      J{{"name", "Thunderbolt Bridge"}},
      active_service("Thunderbolt Ethernet",
                     {{"web", proxy_entry(false, "proxy.te", 8000)},
                      {"secure", proxy_entry(false, "proxy.te", 8001)},
                      {"socks", proxy_entry(true, "socks.te", 1081)},
                      {"autoproxy", {{"url", "http://te/proxy.pac"}, {"enabled", false}}},
                      {"discovery", true}}),
  });
}

std::vector<std::string> app_lines(const LogSink& log) {
  std::vector<std::string> out;
  for (const std::string& line : log.lines()) out.push_back(line.substr(line.find(' ', 11) + 1));
  return out;
}

// --- The decision, in process -----------------------------------------------------------

class RecoverSystemProxy : public ::testing::Test {
 protected:
  // A stored backup of the user's own settings: Wi-Fi with a configuration URL.
  Settings settings_with_backup(std::uint16_t http_port) {
    Settings s = default_settings();
    s.http_port = http_port;
    Service wifi;
    wifi.name = "Wi-Fi";
    wifi.pac_enabled = true;
    wifi.pac_url = "http://wpad.corp/proxy.pac";
    wifi.bypass = {"*.corp"};
    s.proxy_backup = ProxyBackup{1, wifi.pac_url, {wifi}};
    return s;
  }

  FakeMac mac_;
  testing::TempDir data_;
  LogSink log_;
};

TEST_F(RecoverSystemProxy, WithoutABackupNothingIsReadOrSaved) {
  Settings s = default_settings();
  EXPECT_EQ(recover_system_proxy(mac_.root(), s, data_.path(), log_), ProxyRecovery::no_backup);
  EXPECT_TRUE(mac_.runs().empty());
  EXPECT_FALSE(std::filesystem::exists(data_ / "settings.json"));
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(RecoverSystemProxy, GivesBackOnlyWhatIsStillTheApplicationsProxy) {
  testing::SilentListener live;
  const std::uint16_t http = 17809;
  const std::uint16_t dead = testing::unused_loopback_port();
  struct Case {
    const char* name;
    J services;
    ProxyRecovery outcome;
    std::vector<std::string> log;
  };
  const std::string restored = std::string(kRecovered) + "previous macOS proxy settings restored";
  // A service left alone is named also when nothing else was given back.
  const std::string left_alone =
      std::string(kRecovered) + "proxy changed by another program, left as is: Wi-Fi";
  const Case cases[] = {
      {"at the configured port",
       J::array({active_service("Wi-Fi", pointing_at("127.0.0.1", http))}),
       ProxyRecovery::given_back,
       {restored}},
      {"at a loopback port where nothing listens",
       J::array({active_service("Wi-Fi", pointing_at("localhost", dead))}),
       ProxyRecovery::given_back,
       {restored}},
      {"at a loopback port that is alive",
       J::array({active_service("Wi-Fi", pointing_at("127.0.0.1", live.port()))}),
       ProxyRecovery::dropped,
       {left_alone}},
      {"another program's proxy",
       J::array({active_service("Wi-Fi", pointing_at("proxy.other", 3128))}),
       ProxyRecovery::dropped,
       {left_alone}},
      {"no proxy at all",
       J::array({active_service("Wi-Fi")}),
       ProxyRecovery::dropped,
       {left_alone}},
      {"a loopback SOCKS proxy",
       J::array({active_service("Wi-Fi", {{"socks", proxy_entry(true, "127.0.0.1", dead)}})}),
       ProxyRecovery::dropped,
       {left_alone}},
      {"the first service is the user's again, the second still ours",
       J::array({active_service("Ethernet",
                                {{"autoproxy", {{"url", "http://e/p.pac"}, {"enabled", true}}}}),
                 active_service("Wi-Fi", pointing_at("127.0.0.1", http))}),
       ProxyRecovery::given_back,
       {restored}},
  };
  for (const Case& c : cases) {
    FakeMac mac;
    mac.set_services(c.services);
    testing::TempDir data;
    LogSink log;
    Settings s = settings_with_backup(http);
    EXPECT_EQ(recover_system_proxy(mac.root(), s, data.path(), log), c.outcome) << c.name;
    EXPECT_EQ(app_lines(log), c.log) << c.name;
    EXPECT_EQ(s.proxy_backup, std::nullopt) << c.name;
    EXPECT_EQ(load_settings_file(data.path()), s) << c.name << ": saved without the backup";
    if (c.outcome == ProxyRecovery::dropped) {
      EXPECT_TRUE(mac.writes().empty()) << c.name;
    } else {
      const Service wifi = read_service_proxy(mac.root(), "Wi-Fi");
      EXPECT_TRUE(wifi.pac_enabled) << c.name;
      EXPECT_FALSE(wifi.web.enabled) << c.name;
    }
  }
}

TEST_F(RecoverSystemProxy, LogsWriteErrorsAndKeepsTheBackupForTheNextStart) {
  J left = pointing_at("127.0.0.1", 17809);
  left["autoproxy"] = {{"url", "http://wpad.corp/proxy.pac"}, {"enabled", false}};
  mac_.set_services(J::array({active_service("Wi-Fi", left)}));
  mac_.knob("fail-calls", "-setautoproxyurl\n-setproxybypassdomains\n");
  Settings s = settings_with_backup(17809);
  const std::optional<ProxyBackup> backup = s.proxy_backup;
  EXPECT_EQ(recover_system_proxy(mac_.root(), s, data_.path(), log_), ProxyRecovery::kept);
  EXPECT_EQ(app_lines(log_),
            (std::vector<std::string>{
                std::string(kRecovered) + "previous macOS proxy settings restored",
                "[app] system proxy write errors: networksetup -setautoproxyurl: ** Error: "
                "Command requires admin privileges. ; networksetup -setproxybypassdomains: ** "
                "Error: Command requires admin privileges. "}));
  EXPECT_EQ(s.proxy_backup, backup);
  EXPECT_EQ(load_settings_file(data_.path()).proxy_backup, backup);

  // The next start finishes the job and drops it.
  mac_.remove_knob("fail-calls");
  Settings next = load_settings_file(data_.path());
  EXPECT_EQ(recover_system_proxy(mac_.root(), next, data_.path(), log_), ProxyRecovery::given_back);
  EXPECT_EQ(read_service_proxy(mac_.root(), "Wi-Fi").bypass, backup->services[0].bypass);
  EXPECT_EQ(load_settings_file(data_.path()).proxy_backup, std::nullopt);
}

TEST_F(RecoverSystemProxy, NamesTheServicesAnotherProgramTook) {
  mac_.set_services(J::array({active_service("Wi-Fi", pointing_at("127.0.0.1", 17809)),
                              active_service("Ethernet", pointing_at("proxy.other", 3128))}));
  Settings s = settings_with_backup(17809);
  Service ethernet;
  ethernet.name = "Ethernet";
  s.proxy_backup->services.push_back(ethernet);
  EXPECT_EQ(recover_system_proxy(mac_.root(), s, data_.path(), log_), ProxyRecovery::given_back);
  EXPECT_EQ(app_lines(log_),
            std::vector<std::string>{std::string(kRecovered) +
                                     "proxy changed by another program, left as is: Ethernet"});
  EXPECT_EQ(read_service_proxy(mac_.root(), "Ethernet").web.host, "proxy.other");
}

TEST_F(RecoverSystemProxy, AFirstServiceWithNothingSetDoesNotEndTheWalk) {
  // The user's first service has no proxy at all; a crash during an earlier recovery gave it
  // back (switched off, or with the local proxy's host left behind while off) but not the
  // second, which still points at the dead local proxy.
  const std::uint16_t dead = testing::unused_loopback_port();
  J switched_back{{"web", proxy_entry(false, "127.0.0.1", dead)},
                  {"secure", proxy_entry(false, "127.0.0.1", dead)}};
  for (const J& first : {J::object(), switched_back}) {
    SCOPED_TRACE(first.dump());
    FakeMac mac;
    mac.set_services(J::array({active_service("Wi-Fi", first),
                               active_service("Ethernet", pointing_at("127.0.0.1", dead))}));
    testing::TempDir data;
    LogSink log;
    Settings s = settings_with_backup(dead);
    Service wifi;
    wifi.name = "Wi-Fi";
    wifi.pac_url = "(null)";
    Service ethernet = s.proxy_backup->services[0];
    ethernet.name = "Ethernet";
    s.proxy_backup->services = {wifi, ethernet};
    s.http_port = 17809;  // the dead port is not the configured one

    EXPECT_EQ(recover_system_proxy(mac.root(), s, data.path(), log), ProxyRecovery::given_back);
    EXPECT_EQ(app_lines(log), std::vector<std::string>{std::string(kRecovered) +
                                                       "previous macOS proxy settings restored"});
    const Service now = read_service_proxy(mac.root(), "Ethernet");
    EXPECT_TRUE(now.pac_enabled);
    EXPECT_FALSE(now.web.enabled);
    EXPECT_FALSE(now.secure.enabled);
    EXPECT_EQ(now.bypass, ethernet.bypass);
    EXPECT_EQ(describe_proxy(read_service_proxy(mac.root(), "Wi-Fi")), std::nullopt);
    EXPECT_EQ(load_settings_file(data.path()).proxy_backup, std::nullopt);
  }
}

// --- Crashes, with a process killed by SIGKILL --------------------------------------------

class CrashRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    mac_.set_services(users_mac());
    original_ = snapshot_system_proxy(mac_.root());
    ASSERT_EQ(original_.services.size(), 3u);
    save_settings_file(data_.path(), default_settings());
  }

  // The application sets the proxy and is killed.
  void connect_and_crash() {
    const CapturedOutput r = run_proxy_driver("connect", data_.path());
    ASSERT_EQ(r.exit_code, std::nullopt) << r.err;
    ASSERT_EQ(r.out, "ours\n");
    const Settings s = load_settings_file(data_.path());
    ASSERT_EQ(s.proxy_backup, original_) << "backup stored first";
    ASSERT_EQ(system_proxy_status(mac_.root(), s.http_port), ProxyStatus::ours());
  }
  std::string next_start() { return run_proxy_driver("recover", data_.path()).out; }

  std::string log_file() { return testing::slurp(data_ / "pavrin.log"); }

  FakeMac mac_;
  testing::TempDir data_;
  ProxyBackup original_;
};

TEST_F(CrashRecovery, NextStartGivesTheUsersSettingsBack) {
  connect_and_crash();
  EXPECT_EQ(next_start(), "given_back\n");
  EXPECT_EQ(snapshot_system_proxy(mac_.root()), original_);
  EXPECT_EQ(load_settings_file(data_.path()).proxy_backup, std::nullopt);
  EXPECT_NE(log_file().find(std::string(kRecovered) + "previous macOS proxy settings restored"),
            std::string::npos);
  for (const std::string& w : mac_.writes()) {
    EXPECT_EQ(w.find("Bluetooth PAN"), std::string::npos);
    EXPECT_EQ(w.find("Thunderbolt Bridge"), std::string::npos);
  }
  // The start after that finds nothing to do.
  mac_.forget_calls();
  EXPECT_EQ(next_start(), "no_backup\n");
  EXPECT_TRUE(mac_.runs().empty());
}

TEST_F(CrashRecovery, TwoCrashesInARowTheSecondDuringRecovery) {
  connect_and_crash();
  // The next start dies right after it has given Wi-Fi back: the first service is the user's
  // own again (its configuration URL), the others still point at the dead local proxy.
  mac_.knob("kill-caller", "-setproxybypassdomains\tWi-Fi\t*.corp\n");
  const CapturedOutput killed = run_proxy_driver("recover", data_.path());
  ASSERT_EQ(killed.exit_code, std::nullopt);
  ASSERT_EQ(load_settings_file(data_.path()).proxy_backup, original_) << "still stored";
  ASSERT_EQ(read_service_proxy(mac_.root(), "Wi-Fi"), original_.services[0]);

  EXPECT_EQ(next_start(), "given_back\n");
  EXPECT_EQ(snapshot_system_proxy(mac_.root()), original_);
  EXPECT_EQ(load_settings_file(data_.path()).proxy_backup, std::nullopt);
}

TEST_F(CrashRecovery, TwoCrashesInARowAfterConnectingAgain) {
  connect_and_crash();
  EXPECT_EQ(next_start(), "given_back\n");
  connect_and_crash();  // the backup taken again is the user's own settings once more
  EXPECT_EQ(next_start(), "given_back\n");
  EXPECT_EQ(snapshot_system_proxy(mac_.root()), original_);
}

TEST_F(CrashRecovery, AProxyAnotherProgramSetMeanwhileStays) {
  // Whichever service the other program takes, the others come back.
  for (std::size_t taken : {0u, 1u}) {
    SCOPED_TRACE(taken);
    mac_.set_services(users_mac());
    connect_and_crash();
    const std::string name = original_.services[taken].name;
    for (const char* option : {"-setwebproxy", "-setsecurewebproxy"}) {
      ASSERT_TRUE(run_networksetup(mac_.root(), {option, name, "proxy.other", "3128"}));
    }
    EXPECT_EQ(next_start(), "given_back\n");
    const ProxyBackup now = snapshot_system_proxy(mac_.root());
    for (std::size_t i = 0; i < now.services.size(); ++i) {
      if (i == taken) {
        EXPECT_EQ(now.services[i].web, (ProxySetting{true, "proxy.other", 3128, false}));
        EXPECT_EQ(now.services[i].secure, (ProxySetting{true, "proxy.other", 3128, false}));
      } else {
        EXPECT_EQ(now.services[i], original_.services[i]);
      }
    }
    EXPECT_NE(log_file().find(std::string(kRecovered) +
                              "proxy changed by another program, left as is: " + name),
              std::string::npos);
    EXPECT_EQ(load_settings_file(data_.path()).proxy_backup, std::nullopt);
  }
}

// Killed while giving the second service back; meanwhile another program sets its proxy on the
// first. The next start leaves that service to it, names it, and gives the other back whole.
TEST(KilledWhileGivingBack, AnotherProgramsProxyStaysAndTheOtherServiceComesBack) {
  testing::ProxyMachine m(testing::kProxyUsers[3].services);
  const std::vector<Service> original = snapshot_system_proxy(m.mac.root()).services;
  // Six writes point each service at the local proxy, six switch the first one back (it has
  // no hosts to write); die two writes into the second.
  m.run_killed_at("session", 6 + 6 + 6 + 2);
  for (const char* option : {"-setwebproxy", "-setsecurewebproxy"}) {
    ASSERT_TRUE(run_networksetup(m.mac.root(), {option, "Wi-Fi", "proxy.other", "3128"}));
  }
  EXPECT_EQ(m.run("recover"), "given_back\n");
  const std::vector<Service> now = snapshot_system_proxy(m.mac.root()).services;
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0].web, (ProxySetting{true, "proxy.other", 3128, false}));
  EXPECT_EQ(now[0].secure, (ProxySetting{true, "proxy.other", 3128, false}));
  EXPECT_EQ(now[1], original[1]);
  EXPECT_NE(
      testing::slurp(m.data / "pavrin.log")
          .find(std::string(kRecovered) + "proxy changed by another program, left as is: Wi-Fi"),
      std::string::npos);
  EXPECT_EQ(load_settings_file(m.data.path()).proxy_backup, std::nullopt);
}

}  // namespace
}  // namespace pavrin
