// networksetup, route and scutil --nc print macOS's formats and follow their scenario knobs.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "knob_files.h"
#include "pavrin/process.h"
#include "pavrin/system_path.h"
#include "pavrin/testing/temp_dir.h"

namespace pavrin {
namespace {

struct Case {
  const char* name;
  std::vector<std::string> knobs;  // "program/name=value"
  std::string program;
  std::vector<std::string> args;
  std::string out;
  std::string err;
  std::optional<int> exit_code;
};

const std::string kPorts =
    "\n"
    "Hardware Port: Thunderbolt Bridge\nDevice: bridge0\nEthernet Address: 36:8f:42:7b:1c:00\n\n"
    "Hardware Port: Wi-Fi\nDevice: en0\nEthernet Address: 3c:a6:f6:12:8e:4b\n\n"
    "Hardware Port: Thunderbolt 1\nDevice: en1\nEthernet Address: 36:8f:42:7b:1c:04\n\n"
    "Hardware Port: Thunderbolt 2\nDevice: en2\nEthernet Address: 36:8f:42:7b:1c:08\n\n"
    "VLAN Configurations\n===================\n";

std::string route_answer(const std::string& device, const std::string& gateway) {
  std::string out = "   route to: default\ndestination: default\n       mask: default\n";
  if (!gateway.empty()) out += "    gateway: " + gateway + "\n";
  out += "  interface: " + device + "\n";
  out += gateway.empty() ? "      flags: <UP,DONE,STATIC,PRCLONING,IFSCOPE,GLOBAL>\n"
                         : "      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING,IFSCOPE,GLOBAL>\n";
  out +=
      " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n"
      "       0         0         0         0         0         0      1500         0 \n";
  return out;
}

const std::string kNcHeader =
    "Available network connection services in the current set (*=enabled):\n";
const std::string kNcDisconnected =
    "* (Disconnected)   8F4C2A6E-31B7-4D95-A0E2-7C5B19D3E846 L2TP               "
    "\"Office L2TP\"                    [PPP:L2TP]\n";
const std::string kNcConnected =
    "* (Connected)      2B7E9D14-6A3F-4C81-9E55-D0F3A7B26C19 IKEv2              "
    "\"Travel VPN\"                     [VPN:com.apple.neplugin.IKEv2]\n";
const std::string kNotInTable = "route: writing to routing socket: not in table\n";

TEST(StandinNetwork, PrintsWhatMacOsPrints) {
  const std::vector<std::string> get_en0 = {"-n", "get", "-ifscope", "en0", "default"};
  const std::vector<std::string> get_en7 = {"-n", "get", "-ifscope", "en7", "default"};
  const Case cases[] = {
      {"hardware ports", {}, "/usr/sbin/networksetup", {"-listallhardwareports"}, kPorts, "", 0},
      {"no en device",
       {"networksetup/hardware-ports=Thunderbolt Bridge\tbridge0\t36:8f:42:7b:1c:00\n"},
       "/usr/sbin/networksetup",
       {"-listallhardwareports"},
       "\nHardware Port: Thunderbolt Bridge\nDevice: bridge0\n"
       "Ethernet Address: 36:8f:42:7b:1c:00\n\nVLAN Configurations\n===================\n",
       "",
       0},
      {"unknown option",
       {},
       "/usr/sbin/networksetup",
       {"-bogus"},
       "",
       "networksetup (stand-in): unsupported arguments: -bogus\n",
       1},
      {"default route", {}, "/sbin/route", get_en0, route_answer("en0", "192.168.1.1"), "", 0},
      {"no route for en1",
       {},
       "/sbin/route",
       {"-n", "get", "-ifscope", "en1", "default"},
       "",
       kNotInTable,
       1},
      {"no default route", {"route/default-routes="}, "/sbin/route", get_en0, "", kNotInTable, 1},
      {"route without gateway",
       {"route/default-routes=en0\nen7 10.0.0.1\n"},
       "/sbin/route",
       get_en0,
       route_answer("en0", ""),
       "",
       0},
      {"second interface",
       {"route/default-routes=en0\nen7 10.0.0.1\n"},
       "/sbin/route",
       get_en7,
       route_answer("en7", "10.0.0.1"),
       "",
       0},
      {"no VPN", {}, "/usr/sbin/scutil", {"--nc", "list"}, kNcHeader, "", 0},
      {"VPN not connected",
       {"scutil/vpn-disconnected="},
       "/usr/sbin/scutil",
       {"--nc", "list"},
       kNcHeader + kNcDisconnected,
       "",
       0},
      {"VPN connected",
       {"scutil/vpn-disconnected=", "scutil/vpn-connected="},
       "/usr/sbin/scutil",
       {"--nc", "list"},
       kNcHeader + kNcDisconnected + kNcConnected,
       "",
       0},
  };
  for (const auto& c : cases) {
    testing::TempDir state;
    testing::ScopedEnv env("PAVRIN_STANDIN_STATE", state.path().string());
    testing::write_knobs(state, c.knobs);
    auto r = run_captured(SystemRoot::built_in().system_path(c.program), c.args);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(r->out, c.out) << c.name;
    EXPECT_EQ(r->err, c.err) << c.name;
    EXPECT_EQ(r->exit_code, c.exit_code) << c.name;
  }
}

}  // namespace
}  // namespace pavrin
