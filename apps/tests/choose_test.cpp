// "choose": the real open panel on the test session's display, driven with xdotool through
// its location entry; and what a chosen path stands for.
#include "pick_application.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_bundles.h"
#include "pavrin/fd_io.h"
#include "pavrin/process.h"
#include "pavrin/testing/eventually.h"
#include "pavrin/testing/temp_dir.h"

namespace pavrin::apps::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pavrin::testing::make_bundle;
using pavrin::testing::TempDir;
using pavrin::testing::write_file;
using pavrin::testing::write_program;

constexpr const char* kXdotool = "/usr/bin/xdotool";

std::string xdotool(const std::vector<std::string>& args) {
  auto run = run_captured(kXdotool, args);
  return run ? run->out : std::string();
}

// How a child ended, from its wait status.
std::string ending(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    return "killed by signal " + std::to_string(sig) + " (" + ::strsignal(sig) + ")";
  }
  return "wait status " + std::to_string(status);
}

// Whether the test's display takes a client now, in xdotool's words: the tool answers null
// without a panel when it cannot open the display, and says nothing of it.
std::string display_answer() {
  const char* display = std::getenv("DISPLAY");
  const std::string name = display != nullptr ? display : "(none)";
  auto run = run_captured(kXdotool, {"getdisplaygeometry"});
  if (!run) return "xdotool could not run: " + run.error().message();
  if (run->exit_code == 0) return "the display " + name + " takes clients";
  return "the display " + name + " takes no client: " + run->err;
}

// A child's standard error, passed on to the test's own as it comes, with its last part kept
// for a failure's message. Reads until the end of the stream or, once stopped, until the
// stream is quiet (a process the child left behind may hold it open).
class ErrorTail {
 public:
  explicit ErrorTail(UniqueFd fd) : fd_(std::move(fd)) {
    if (fd_) reader_ = std::thread([this] { read(); });
  }
  ErrorTail(const ErrorTail&) = delete;
  ErrorTail& operator=(const ErrorTail&) = delete;
  ~ErrorTail() { stop(); }

  void stop() {
    stopping_ = true;
    if (reader_.joinable()) reader_.join();
  }
  [[nodiscard]] std::string text() {
    const std::lock_guard lock(mutex_);
    return tail_;
  }

 private:
  void read() {
    char buf[4096];
    for (;;) {
      pollfd p{fd_.get(), POLLIN, 0};
      const int ready = ::poll(&p, 1, 100);
      if (ready == 0) {
        if (stopping_) return;
        continue;
      }
      const ssize_t n = ready > 0 ? ::read(fd_.get(), buf, sizeof buf) : -1;
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      (void)write_all(STDERR_FILENO, std::string_view(buf, static_cast<size_t>(n)));
      const std::lock_guard lock(mutex_);
      tail_.append(buf, static_cast<size_t>(n));
      if (tail_.size() > kKept) tail_.erase(0, tail_.size() - kKept);
    }
  }

  static constexpr size_t kKept = 2000;
  UniqueFd fd_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::string tail_;
  std::thread reader_;
};

// One run of the tool's "choose", ended (killed if need be) and reaped with the test.
class Panel {
 public:
  Panel() {
    // Under the sanitizers leaks are not looked for here: GTK's location entry loses the
    // strings of its completion, and the tool's own allocations are checked by the icons tests.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string options =
        (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") + "detect_leaks=0";
    auto child = spawn_child(SpawnRequest{
        PAVRIN_APPS_TOOL, {"choose"}, {{"ASAN_OPTIONS", options}}, {}, false, true, true, false});
    if (child) {
      pid_ = child->pid;
      out_ = std::move(child->stdout_fd);
      err_.emplace(std::move(child->stderr_fd));
    }
  }
  Panel(const Panel&) = delete;
  Panel& operator=(const Panel&) = delete;
  ~Panel() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)::waitpid(pid_, nullptr, 0);
    }
  }

  // The panel's window, once it is shown; none if it does not show or the tool ends first
  // (without a display it answers at once).
  std::optional<std::string> window() {
    std::string id;
    bool ended = false;
    const bool shown = pavrin::testing::eventually(
        [&] {
          pollfd p{out_.get(), POLLIN, 0};
          ended = ::poll(&p, 1, 0) > 0;
          if (ended) return true;
          id = xdotool(
              {"search", "--onlyvisible", "--pid", std::to_string(pid_), "--name", "^Open$"});
          return !id.empty();
        },
        60s, 50ms);
    if (ended) {
      std::string out;
      (void)read_all(out_.get(), out);
      const std::string display = display_answer();
      return fail("the tool ended without showing the panel (" + display + ")", out);
    }
    if (!shown) return fail("the panel did not show", std::nullopt);
    return id.substr(0, id.find('\n'));
  }

  // Sends `keys` to the focused panel until the tool ends (each try waits for the end with a
  // limit: a panel still loading may drop keys); what it wrote, or none.
  std::optional<std::string> answer_after(const std::vector<std::vector<std::string>>& keys) {
    const auto id = window();
    if (!id) return std::nullopt;
    bool answered = false;
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    while (!answered && std::chrono::steady_clock::now() < deadline) {
      (void)xdotool({"windowfocus", *id});
      if (!pavrin::testing::eventually([&] { return xdotool({"getwindowfocus"}) == *id + "\n"; },
                                       10s, 20ms)) {
        continue;
      }
      for (const auto& k : keys) (void)xdotool(k);
      pollfd p{out_.get(), POLLIN, 0};
      answered = ::poll(&p, 1, 3000) > 0;
    }
    if (!answered) return fail("no answer", std::nullopt);
    std::string out;
    if (!read_all(out_.get(), out)) return fail("unreadable answer", std::nullopt);
    if (const int status = reap(); !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return fail("the tool failed", out);
    }
    return out;
  }

  // The answer after typing `path` into the location entry and pressing Return.
  std::optional<std::string> choose(const fs::path& path) {
    return answer_after({{"key", "ctrl+l"},
                         {"key", "ctrl+a"},
                         {"type", "--delay", "15", path.string()},
                         {"key", "Return"}});
  }
  std::optional<std::string> cancel() { return answer_after({{"key", "Escape"}}); }

  // Why the last answer is none.
  [[nodiscard]] const std::string& why() const { return why_; }

 private:
  // The tool's wait status, once it has ended.
  int reap() {
    int status = 0;
    (void)::waitpid(pid_, &status, 0);
    pid_ = -1;
    ended_ = ending(status);
    return status;
  }

  // Records why there is no answer: with the answer it wrote when it ended, how it ended and
  // the last of what it said on its standard error.
  std::optional<std::string> fail(std::string why, const std::optional<std::string>& out) {
    if (out) {
      if (pid_ > 0) (void)reap();
      why += ", after \"" + *out + "\"";
    }
    if (!ended_.empty()) why += "; " + ended_;
    if (err_) {
      if (pid_ <= 0) err_->stop();
      const std::string said = err_->text();
      why += said.empty() ? "; nothing on its standard error"
                          : "; the end of its standard error:\n" + said;
    }
    why_ = std::move(why);
    return std::nullopt;
  }

  std::string why_;
  std::string ended_;
  pid_t pid_ = -1;
  UniqueFd out_;
  std::optional<ErrorTail> err_;
};

std::string json_string(const fs::path& p) {
  return "\"" + p.string() + "\"";
}

TEST(ChosenProgram, BundlesGiveTheirExecutable) {
  TempDir dir;
  const fs::path program = make_bundle(dir.path(), "Tool.app", "Tool Bin");
  (void)make_bundle(dir.path(), "Caps.APP", "caps");
  write_file(dir / "NoExe.app" / "Contents" / "Info.plist", "");
  write_file(dir / "Gone.app" / "Contents" / "Info.plist",
             pavrin::testing::info_plist({{"CFBundleExecutable", "gone"}},
                                         pavrin::testing::PlistForm::xml));
  write_program(dir / "plain");
  struct Case {
    fs::path chosen;
    fs::path program;
  };
  const Case cases[] = {
      {dir / "Tool.app", program},
      {dir / "Caps.APP", dir / "Caps.APP"},    // the extension matches in its case only
      {dir / "NoExe.app", dir / "NoExe.app"},  // names no executable
      {dir / "Gone.app", dir / "Gone.app"},    // names one that is not there
      {dir / "plain", dir / "plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(chosen_program(c.chosen), c.program) << c.chosen;
}

class ChooseOnDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kXdotool)) GTEST_SKIP() << "xdotool is not installed (scripts/setup)";
  }
  TempDir dir_;
};

TEST_F(ChooseOnDisplay, APickedProgramIsAnsweredWithItsPath) {
  const fs::path program = dir_ / "bin" / "my program";
  write_program(program);
  Panel panel;
  EXPECT_EQ(panel.choose(program), json_string(program)) << panel.why();
}

TEST_F(ChooseOnDisplay, APickedBundleIsAnsweredWithItsExecutable) {
  const fs::path program = make_bundle(dir_.path(), "Picked.app", "Picked");
  Panel panel;
  EXPECT_EQ(panel.choose(dir_ / "Picked.app"), json_string(program)) << panel.why();
}

TEST(ChooseWithoutDisplay, AnswersNull) {
  pavrin::testing::ScopedEnv no_display("DISPLAY", std::nullopt);
  pavrin::testing::ScopedEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
  auto run = run_captured(PAVRIN_APPS_TOOL, {"choose"});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_EQ(run->out, "null");
  EXPECT_EQ(run->err, "");
}

TEST_F(ChooseOnDisplay, CancelAnswersNull) {
  Panel panel;
  EXPECT_EQ(panel.cancel(), "null") << panel.why();
}

}  // namespace
}  // namespace pavrin::apps::testing
