// Reachability attempts end within their limit, name resolution included. The attempts run in
// a child process with network and mount namespaces of its own: only loopback, and a
// resolv.conf naming a name server on 127.0.0.1 that takes queries and never answers, with a
// resolver that would wait 30 s x 3 attempts. No query leaves the namespace.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "net/reachability.h"
#include "pavrin/testing/temp_dir.h"
#include "pavrin/testing/time_scale.h"
#include "pavrin/unique_fd.h"
#include "runtime/runtime.h"
#include "support/loopback.h"
#include "support/run_on.h"

namespace pavrin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::TempDir;

// Stands for the child's loopback listener, "127.0.0.1:<port>", in a row's targets.
constexpr const char* kListener = "listener";
// The resolver's own give-up (30 s x 3 attempts, as resolv.conf says below): an attempt that
// ends before it was ended by its own limit, however slow the machine is.
constexpr std::chrono::milliseconds kResolverGivesUp = 90s;
// How long the test waits for the next line: generous for the tree and the load, and still
// well short of the resolver's give-up, so a row that waits for the resolver never answers.
std::chrono::milliseconds line_wait() {
  return std::min<std::chrono::milliseconds>(testing::scaled(10s), kResolverGivesUp * 2 / 3);
}

struct Row {
  const char* what;
  std::vector<std::string> targets;  // one: tcp_reachable; more: any_reachable
  std::chrono::milliseconds limit;
  bool reachable;
  // An unanswered lookup is looked for until the limit; the attempt cannot end before.
  std::chrono::milliseconds at_least;
};

const std::vector<Row>& rows() {
  static const std::vector<Row> kRows = {
      {"loopback listener", {kListener}, 2000ms, true, 0ms},
      {"lookup never answered", {"no-such-host.invalid:443"}, 300ms, false, 300ms},
      {"two lookups never answered", {"a.invalid:443", "b.invalid:443"}, 300ms, false, 600ms},
      {"unanswered lookup, then listener",
       {"no-such-host.invalid:443", kListener},
       300ms,
       true,
       300ms},
  };
  return kRows;
}

// Brings up the loopback interface of a fresh network namespace.
bool loopback_up() {
  UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (!s || ::ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) return false;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  return ::ioctl(s.get(), SIOCSIFFLAGS, &ifr) == 0;
}

// A name server on 127.0.0.1:53 that takes queries and never answers.
UniqueFd silent_name_server() {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(53);
  if (fd && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd.reset();
  return fd;
}

int count_queries(int fd) {
  int n = 0;
  char buf[2048];
  while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0) ++n;
  return n;
}

// The child: sets up the namespaces, runs every row and reports one line each on `out`
// ("row <i> <reachable> <ms>"), then the queries the name server took. It leaves with _exit
// before the runtime would wait for its stuck lookups.
[[noreturn]] void run_child(int out, const TempDir& dir) {
  const auto say = [out](const std::string& line) {
    const std::string l = line + "\n";
    (void)!::write(out, l.data(), l.size());
  };
  const auto fail = [&](const std::string& step) {
    say("error " + step + ": " + std::strerror(errno));
    ::_exit(0);
  };
  try {
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
      if (errno == EPERM) {
        say("skip");
        ::_exit(0);
      }
      fail("unshare");
    }
    if (!loopback_up()) fail("loopback up");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("private /");
    for (const char* name : {"resolv.conf", "nsswitch.conf", "hosts"}) {
      const std::string over = std::string("/etc/") + name;
      if (::mount((dir / name).c_str(), over.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        fail("bind " + over);
      }
    }
    const UniqueFd name_server = silent_name_server();
    if (!name_server) fail("name server");
    std::uint16_t port = 0;
    const UniqueFd listener = testing::loopback_listener(port, 16);

    Runtime runtime;
    for (std::size_t i = 0; i < rows().size(); ++i) {
      const Row& row = rows()[i];
      std::vector<std::string> targets = row.targets;
      for (std::string& t : targets) {
        if (t == kListener) t = "127.0.0.1:" + std::to_string(port);
      }
      const auto start = Clock::now();
      const bool reachable =
          targets.size() == 1
              ? testing::run_on(runtime, tcp_reachable(runtime, targets[0], row.limit), 300s)
              : testing::run_on(runtime, any_reachable(runtime, targets, row.limit), 300s);
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      say("row " + std::to_string(i) + " " + std::to_string(reachable) + " " +
          std::to_string(ms.count()));
    }
    say("queries " + std::to_string(count_queries(name_server.get())));
    ::_exit(0);  // here, before the runtime's end waits for the stuck lookups
  } catch (const std::exception& e) {
    say(std::string("error ") + e.what());
  }
  ::_exit(0);
}

// Kills and reaps the child when the test ends early.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_;
};

// The lines read from `fd` until its end, or until no line came for `first` (before the first
// line) or `gap` (after it); `stalled` tells which.
std::vector<std::string> read_lines(int fd, std::chrono::milliseconds first,
                                    std::chrono::milliseconds gap, bool& stalled) {
  std::vector<std::string> lines;
  std::string pending;
  stalled = false;
  auto deadline = Clock::now() + first;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      stalled = true;
      return lines;
    }
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return lines;
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      lines.push_back(pending.substr(0, end));
      pending.erase(0, end + 1);
      deadline = Clock::now() + gap;
    }
  }
}

TEST(Reachable, UnansweredLookupFailsWithinTheLimit) {
  TempDir dir;
  testing::write_file(dir / "resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:3\n");
  testing::write_file(dir / "nsswitch.conf", "hosts: files dns\n");
  testing::write_file(dir / "hosts", "127.0.0.1 localhost\n");
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd from_child(fds[0]);
  UniqueFd to_parent(fds[1]);
  // The test has no other threads here: the copy finds no lock held.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) run_child(to_parent.get(), dir);
  to_parent.reset();
  const Child child(pid);

  bool stalled = false;
  const auto lines = read_lines(from_child.get(), 2 * line_wait(), line_wait(), stalled);
  if (!lines.empty() && lines[0] == "skip") {
    GTEST_SKIP() << "no network namespaces here";
  }
  std::map<std::size_t, std::pair<bool, long long>> seen;
  int queries = -1;
  for (const std::string& line : lines) {
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    if (kind == "row") {
      std::size_t i = 0;
      bool reachable = false;
      long long ms = 0;
      in >> i >> reachable >> ms;
      seen[i] = {reachable, ms};
    } else if (kind == "queries") {
      in >> queries;
    } else {
      ADD_FAILURE() << "child: " << line;
    }
  }
  std::string heard;
  for (const std::string& line : lines) heard += "\n  " + line;
  EXPECT_FALSE(stalled) << "no line from the child within " << line_wait().count()
                        << " ms (a row waiting for the resolver?); heard:" << heard;
  for (std::size_t i = 0; i < rows().size(); ++i) {
    const Row& row = rows()[i];
    SCOPED_TRACE(row.what);
    const auto it = seen.find(i);
    if (it == seen.end()) {
      ADD_FAILURE() << "no answer";
      continue;
    }
    const auto [reachable, ms] = it->second;
    EXPECT_EQ(reachable, row.reachable);
    EXPECT_GE(ms, row.at_least.count());
    EXPECT_LT(ms, kResolverGivesUp.count()) << "ended by the resolver, not by its limit";
  }
  // The lookups reached the name server and were left unanswered, not refused.
  if (!stalled) {
    EXPECT_GE(queries, 1);
  }
}

}  // namespace
}  // namespace pavrin
