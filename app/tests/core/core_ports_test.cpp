#include "core/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pavrin {
namespace {

// A listener on an ephemeral loopback port, and that port (0 if it could not bind).
struct Listening {
  std::optional<UniqueFd> listener;
  std::uint16_t port = 0;
};

Listening listen_ephemeral() {
  Listening out{LoopbackPortSequence(1).bind_loopback_ephemeral()};
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (out.listener &&
      ::getsockname(out.listener->get(), reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    out.port = ntohs(address.sin_port);
  }
  return out;
}

TEST(Ports, ReservedPortsAreDistinctAndFreeAfterwards) {
  const auto ports = reserve_free_ports(3);
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(std::set<std::uint16_t>(ports.begin(), ports.end()).size(), 3u);
  for (auto p : ports) {
    EXPECT_NE(p, 0);
    EXPECT_TRUE(port_is_free(p)) << p;
  }
  EXPECT_TRUE(reserve_free_ports(0).empty());
  EXPECT_NE(free_port(), 0);
}

// A round's thousands of ports stay released for seconds before its core binds them: none may
// be one the system hands to a program that binds port 0 meanwhile.
TEST(Ports, QuietPortsAreDistinctFreeAndOutsideTheEphemeralRange) {
  unsigned first = 0;
  unsigned last = 0;
  ASSERT_TRUE(std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> first >> last);
  for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{2000}}) {
    SCOPED_TRACE(count);
    const auto ports = reserve_quiet_ports(count);
    ASSERT_EQ(ports.size(), count);
    EXPECT_EQ(std::set<std::uint16_t>(ports.begin(), ports.end()).size(), count);
    for (const std::uint16_t p : ports) {
      ASSERT_TRUE(p < first || p > last) << p << " is in " << first << "-" << last;
      ASSERT_TRUE(port_is_free(p)) << p;
    }
  }
}

TEST(Ports, PortZeroIsNeverFreeAndAListeningPortIsNot) {
  EXPECT_FALSE(port_is_free(0));
  Listening listening = listen_ephemeral();
  const std::uint16_t port = listening.port;
  ASSERT_NE(port, 0);
  EXPECT_FALSE(port_is_free(port));
  listening.listener.reset();
  EXPECT_TRUE(port_is_free(port));
}

TEST(Ports, TheSequenceEndsAtItsLimit) {
  LoopbackPortSequence sequence(2);
  EXPECT_TRUE(sequence.bind_loopback_ephemeral().has_value());
  EXPECT_TRUE(sequence.bind_loopback_ephemeral().has_value());
  EXPECT_FALSE(sequence.bind_loopback_ephemeral().has_value());
  EXPECT_FALSE(LoopbackPortSequence(0).bind_loopback_ephemeral().has_value());
}

TEST(Ports, ChosenPortsAreTheWantedOnesWhereFreeAndAllDistinct) {
  const Listening in_use = listen_ephemeral();
  const std::uint16_t busy = in_use.port;
  ASSERT_NE(busy, 0);
  const auto free_ones = reserve_free_ports(2);
  ASSERT_EQ(free_ones.size(), 2u);
  const std::uint16_t a = free_ones[0];
  const std::uint16_t b = free_ones[1];

  struct Case {
    const char* name;
    std::vector<std::uint16_t> wanted;
    std::vector<bool> kept;  // whether each wanted port is the one chosen
  };
  const Case cases[] = {
      {"both free", {a, b, 0}, {true, true, false}},
      {"one in use", {busy, b, 0}, {false, true, false}},
      {"the same port twice", {a, a, 0}, {true, false, false}},
      {"none wanted", {0, 0, 0}, {false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ports = choose_loopback_ports(c.wanted);
    ASSERT_EQ(ports.size(), c.wanted.size());
    EXPECT_EQ(std::set<std::uint16_t>(ports.begin(), ports.end()).size(), ports.size());
    for (std::size_t i = 0; i < ports.size(); ++i) {
      EXPECT_NE(ports[i], 0);
      EXPECT_NE(ports[i], busy);
      EXPECT_EQ(ports[i] == c.wanted[i], c.kept[i]) << i;
    }
  }
}

// With two ports to pick from, a free pick beside a wanted port that is free but not yet bound
// would be that port half the time. Only in a network namespace of the test's own (as root, in
// the test command): the port range is the namespace's.
TEST(Ports, AFreePickNeverRepeatsAWantedPort) {
  const char* range_file = "/proc/sys/net/ipv4/ip_local_port_range";
  if (std::getenv("PAVRIN_OWN_NETWORK_NAMESPACE") == nullptr) {
    GTEST_SKIP() << "needs a network namespace of its own";
  }
  std::string before;
  std::getline(std::ifstream(range_file), before);
  if (!(std::ofstream(range_file) << "40000 40001\n")) GTEST_SKIP() << "the range is not ours";
  EXPECT_EQ(choose_loopback_ports({40000, 0}), (std::vector<std::uint16_t>{40000, 40001}));
  // With both held, nothing is left to pick.
  EXPECT_EQ(choose_loopback_ports({40001, 40000, 0}),
            (std::vector<std::uint16_t>{40001, 40000, 0}));
  std::ofstream(range_file) << before << "\n";
}

}  // namespace
}  // namespace pavrin
