#include "helper_test_support.h"

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "daemon.h"
#include "pavrin/process.h"

namespace pavrin::helper::testing {
namespace {

// Sends `error` (0 on success) and, on success, `fd` over `channel`.
void send_connection(int channel, int error, int fd) {
  msghdr msg{};
  iovec iov{&error, sizeof error};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  // The descriptor is attached only on success, so a receiver that finds a nonzero error also
  // finds no control message.
  if (error == 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  (void)!sendmsg(channel, &msg, 0);
}

sockaddr_un address_of(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies the terminator too, but at most one byte less than sun_path, so the zeroed last byte
  // always ends the string; a 200-byte path is cut to 107 bytes where sun_path holds 108.
  std::memcpy(addr.sun_path, path.c_str(), std::min(path.size() + 1, sizeof addr.sun_path - 1));
  return addr;
}

}  // namespace

Result<UniqueFd, int> connect_as(uid_t uid, gid_t gid, const std::string& path) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return unexpected(errno);
  UniqueFd ours(pair[0]);
  UniqueFd theirs(pair[1]);
  const sockaddr_un addr = address_of(path);
  pid_t child = fork();
  if (child < 0) return unexpected(errno);
  // Groups are dropped and the gid set before setuid, because once the uid changes the child may
  // no longer change its groups.
  if (child == 0) {
    int error = 0;
    int fd = -1;
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
      error = errno;
    } else {
      fd = socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        error = errno;
      }
    }
    send_connection(theirs.get(), error, fd);
    // _exit leaves the forked copy's destructors and exit handlers of the test unrun.
    _exit(0);
  }
  // With the parent's copy of the child's end closed, a child that dies without sending makes
  // recvmsg return 0 instead of blocking forever.
  theirs.reset();

  int error = 0;
  msghdr msg{};
  iovec iov{&error, sizeof error};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    // MSG_CMSG_CLOEXEC marks the received descriptor close-on-exec.
    n = recvmsg(ours.get(), &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  int status = 0;
  // The child is reaped whatever recvmsg returned, so no zombie is left behind.
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Zero bytes (the child sent nothing) or a short message both count as a protocol error.
  if (n != static_cast<ssize_t>(sizeof error)) return unexpected(EPROTO);
  if (error != 0) return unexpected(error);
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  // A zero error with no passed descriptor is also treated as EPROTO.
  if (c == nullptr || c->cmsg_type != SCM_RIGHTS) return unexpected(EPROTO);
  int fd;
  std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  return UniqueFd(fd);
}

// Loops over partial sends; MSG_NOSIGNAL turns a closed peer into a failed send instead of
// SIGPIPE, and a send that returns 0 also gives false.
bool Client::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> Client::read_line(std::chrono::milliseconds timeout) {
  // The deadline is fixed once, so several polls together never wait longer than the scaled
  // timeout.
  const auto deadline = std::chrono::steady_clock::now() + pavrin::testing::scaled(timeout);
  for (;;) {
    // One recv may bring several lines; the extra ones stay in buffered_ and are returned by later
    // calls without touching the socket.
    if (auto lf = buffered_.find('\n'); lf != std::string::npos) {
      std::string line = buffered_.substr(0, lf + 1);
      buffered_.erase(0, lf + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_.get(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // r == 0 is the poll time-out.
    if (r <= 0) return std::nullopt;
    char buf[65536];
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // At the end of the stream, a trailing partial line without a line feed stays in buffered_ and
    // is not returned.
    if (n <= 0) return std::nullopt;
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

std::string Client::exchange(std::string_view request) {
  std::string line(request);
  line += '\n';
  // A failed send also yields "", the same as no reply.
  if (!send(line)) return {};
  return read_line().value_or("");
}

bool Client::closed_without_reply(std::chrono::milliseconds timeout) {
  // Data already buffered counts as a reply.
  if (!buffered_.empty()) return false;
  pollfd p{fd_.get(), POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, static_cast<int>(pavrin::testing::scaled(timeout).count()));
  } while (r < 0 && errno == EINTR);
  // A time-out or a poll error counts as not closed.
  if (r <= 0) return false;
  char c;
  ssize_t n = ::recv(fd_.get(), &c, 1, 0);
  // If a byte did arrive it is discarded rather than buffered; a connection reset counts as
  // closed.
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// The daemon sees the end of the stream while this side can still read.
void Client::shutdown_write() {
  ::shutdown(fd_.get(), SHUT_WR);
}

TestDaemon::TestDaemon(TestDaemonOptions options, std::optional<int> spare_descriptors) {
  // The test user must reach the socket; nothing else in here is theirs.
  std::filesystem::permissions(root_.path(), std::filesystem::perms(0711));
  // Only the socket folder and the root are opened with 0711 (traversable, not listable); service
  // and state keep their default modes.
  helper_dir_ = root_ / "service";
  state_dir_ = root_ / "state";
  std::filesystem::create_directories(helper_dir_);
  std::filesystem::create_directories(state_dir_ / "sing-box");
  std::filesystem::create_directories(root_ / "run");
  std::filesystem::permissions(root_ / "run", std::filesystem::perms(0711));
  std::filesystem::copy_file(PAVRIN_TEST_SING_BOX, helper_dir_ / "sing-box");
  socket_path_ =
      (root_ / "run" / ("net.pavrin.macos." + std::to_string(kTestUid) + ".sock")).string();
  // The stale file is written where the socket will go, before the daemon starts.
  if (options.plant_stale_socket_file) pavrin::testing::write_file(socket_path_, "stale");

  // A program of its own, started anew: a forked copy of a test with threads can hang in the
  // allocator on a lock that another thread held at the fork.
  SpawnRequest request;
  request.program = PAVRIN_TEST_DAEMON;
  request.args = {std::to_string(kTestUid), std::to_string(options.gid), socket_path_,
                  helper_dir_.string()};
  if (spare_descriptors) request.args.push_back(std::to_string(*spare_descriptors));
  request.env = {{"PAVRIN_STANDIN_STATE", state_dir_.string()}};
  request.inherit_output = true;
  auto child = spawn_child(request);
  if (!child) throw std::runtime_error("the daemon did not start: " + child.error().message());
  pid_ = child->pid;
  // The socket is born 0600 and root's; it is ready once it belongs to the served user. A
  // fresh program under the sanitizers on a loaded machine takes its time to get there.
  const bool listening = eventually(
      [&] {
        // The mode and both owners must match, not merely the socket's existence.
        struct stat st {};
        return ::stat(socket_path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
               (st.st_mode & 07777) == 0600 && st.st_uid == kTestUid && st.st_gid == options.gid;
      },
      std::chrono::seconds(60));
  if (!listening) throw std::runtime_error("the daemon did not start");
}

// Counts entries of /proc/PID/task; an error ends the count, so a vanished process gives 0.
std::size_t TestDaemon::threads() const {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid_) + "/task", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

TestDaemon::~TestDaemon() {
  if (pid_ > 0) stop();
}

int TestDaemon::stop() {
  if (pid_ <= 0) return -1;
  // ThreadSanitizer now and then loses a signal to a process on a busy machine (the daemon
  // then polls on, its stop flag never set): another one follows every few seconds, and a
  // daemon that outlives them all is killed and reported as not stopped instead of hanging
  // the test.
  using Clock = std::chrono::steady_clock;
  int status = 0;
  pid_t ended = 0;
  // Up to 12 SIGTERMs, each followed by up to 5 s of polling every 10 ms, bound the wait to about
  // a minute.
  for (int sent = 0; sent < 12 && ended == 0; ++sent) {
    ::kill(pid_, SIGTERM);
    const auto until = Clock::now() + std::chrono::seconds(5);
    while ((ended = ::waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < until) {
      ::usleep(10'000);
    }
  }
  if (ended == 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // A killed daemon reports -1 even though waitpid did reap it.
    ended = -1;  // killed: not stopped
  }
  pid_ = -1;
  // An exit by signal also gives -1.
  return ended > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Client TestDaemon::connect(uid_t uid) const {
  // The test user connects with kTestGid; any other uid uses itself as gid, so kOtherUid connects
  // as 4343:4343.
  auto fd = connect_as(uid, uid == kTestUid ? kTestGid : uid, socket_path_);
  if (!fd) throw std::runtime_error("connect failed: " + std::string(std::strerror(fd.error())));
  return Client(std::move(*fd));
}

void TestDaemon::knob(std::string_view program, std::string_view name,
                      std::string_view value) const {
  // The value becomes the file's whole content, an empty file by default.
  pavrin::testing::write_file(state_dir_ / program / name, value);
}

void TestDaemon::remove_knob(std::string_view program, std::string_view name) const {
  std::filesystem::remove(state_dir_ / program / name);
}

bool TestDaemon::has_state_file(std::string_view program, std::string_view name) const {
  return std::filesystem::exists(state_dir_ / program / name);
}

std::vector<std::string> TestDaemon::sing_box_calls() const {
  std::istringstream in(pavrin::testing::slurp(state_dir_ / "sing-box" / "calls.log"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<pid_t> TestDaemon::sing_box_runs() const {
  std::vector<pid_t> pids;
  for (const auto& line : sing_box_calls()) {
    // rfind at 0 is a prefix test; atoi stops at the space before FILE, so "run 123 /tmp/c.json"
    // gives 123.
    if (line.rfind("run ", 0) == 0) pids.push_back(std::atoi(line.c_str() + 4));
  }
  return pids;
}

bool TestDaemon::sing_box_stopped(pid_t pid) const {
  for (const auto& line : sing_box_calls()) {
    // Only an exact "stopped PID" line matches.
    if (line == "stopped " + std::to_string(pid)) return true;
  }
  return false;
}

Json start_request(bool kill_switch) {
  return {
      {"cmd", "start"},
      {"socks_port", 17808},
      {"kill_switch", kill_switch},
      {"direct_domains", Json::array({"vpn.example.com", "nl-1.example.net"})},
      {"direct_apps", Json::array({"/Applications/Pavrin.app/Contents/MacOS/pavrin",
                                   "/Applications/Pavrin.app/Contents/Resources/xray/xray"})},
      {"app_routes", {{"enabled", false}, {"entries", Json::array()}, {"mode", "bypass"}}},
  };
}

// Serialises the request on one line without a line feed; exchange adds it.
std::string line_of(const Json& request) {
  return request.dump();
}

long resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // A line such as "VmRSS:   1234 kB" gives 1234, since atol skips the spaces and stops at "
    // kB"; -1 when the line or the file is absent.
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

}  // namespace pavrin::helper::testing
