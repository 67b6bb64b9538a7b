#pragma once
// Running the real daemon for a test user and talking to it as that user.
//
// The daemon runs in a child process of the test (as root, like launchd runs it), a small
// program started anew that serves a folder of its own instead of /var/run and the helper's
// install folder; the stand-in sing-box is copied into that folder. Connections are made by a child
// that switched to the test user and passes the connected socket back, so the daemon sees that user
// as its peer.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pavrin/strict_json.h"
#include "pavrin/testing/eventually.h"
#include "pavrin/testing/temp_dir.h"
#include "pavrin/unique_fd.h"

namespace pavrin::helper::testing {

inline constexpr uid_t kTestUid = 4242;
inline constexpr gid_t kTestGid = 4242;
inline constexpr uid_t kOtherUid = 4343;

// A Unix stream socket connected to `path` by a process running as uid:gid, or the errno of
// the failed connect.
[[nodiscard]] Result<UniqueFd, int> connect_as(uid_t uid, gid_t gid, const std::string& path);

// A connection of the helper protocol.
class Client {
 public:
  explicit Client(UniqueFd fd) : fd_(std::move(fd)) {}

  [[nodiscard]] bool send(std::string_view bytes);
  // The next reply line with its line feed, or none at the end of the stream or on time-out.
  [[nodiscard]] std::optional<std::string> read_line(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends `request` and a line feed and reads the reply line ("" when none came).
  [[nodiscard]] std::string exchange(std::string_view request);
  // True when the daemon closed the connection without sending anything within `timeout`.
  [[nodiscard]] bool closed_without_reply(
      std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void shutdown_write();
  void close() { fd_.reset(); }
  [[nodiscard]] int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::string buffered_;
};

struct TestDaemonOptions {
  gid_t gid = kTestGid;
  bool plant_stale_socket_file = false;
};

class TestDaemon {
 public:
  // With `spare_descriptors`, the daemon may open only that many descriptors beyond those it
  // starts with.
  explicit TestDaemon(TestDaemonOptions options = {},
                      std::optional<int> spare_descriptors = std::nullopt);
  TestDaemon(const TestDaemon&) = delete;
  TestDaemon& operator=(const TestDaemon&) = delete;
  ~TestDaemon();

  [[nodiscard]] Client connect(uid_t uid = kTestUid) const;
  // SIGTERM (again every 5 s, SIGKILL after a minute), then the daemon's exit status (-1 when
  // it did not exit normally).
  int stop();

  // A scenario knob of a stand-in: $PAVRIN_STANDIN_STATE/<program>/<name>.
  void knob(std::string_view program, std::string_view name, std::string_view value = {}) const;
  void remove_knob(std::string_view program, std::string_view name) const;
  // Whether a stand-in's file is there (a held call's "held" file, for one).
  [[nodiscard]] bool has_state_file(std::string_view program, std::string_view name) const;
  // What the stand-in sing-box recorded ("check FILE", "run PID FILE", "stopped PID").
  [[nodiscard]] std::vector<std::string> sing_box_calls() const;
  // The process ids of the "run" calls, in order.
  [[nodiscard]] std::vector<pid_t> sing_box_runs() const;
  [[nodiscard]] bool sing_box_stopped(pid_t pid) const;

  [[nodiscard]] pid_t pid() const { return pid_; }
  // The daemon's threads: its own, one per open connection, and any of the sanitizer's.
  [[nodiscard]] std::size_t threads() const;
  [[nodiscard]] const std::string& socket_path() const { return socket_path_; }
  [[nodiscard]] const std::filesystem::path& helper_dir() const { return helper_dir_; }

 private:
  pavrin::testing::TempDir root_;
  std::filesystem::path helper_dir_;
  std::filesystem::path state_dir_;
  std::string socket_path_;
  pid_t pid_ = -1;
};

// The "start" request as the application sends it (compact, sorted keys).
[[nodiscard]] Json start_request(bool kill_switch);
[[nodiscard]] std::string line_of(const Json& request);

// Waits until `condition` holds or `timeout` passes; the condition's last value.
template <class F>
bool eventually(F condition, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  return pavrin::testing::eventually(condition, timeout, std::chrono::milliseconds(20));
}

// The resident set size of a process in KiB, from /proc.
[[nodiscard]] long resident_kib(pid_t pid);

}  // namespace pavrin::helper::testing
