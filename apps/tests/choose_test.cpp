// "choose": the real open panel on the test session's display, driven with xdotool through
// its location entry; and what a chosen path stands for.
#include "pick_application.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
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

// One run of the tool's "choose", ended (killed if need be) and reaped with the test.
class Panel {
 public:
  Panel() {
    // Its standard error stays the test's own, where anything the tool says shows. Under the
    // sanitizers leaks are not looked for here: GTK's location entry loses the strings of its
    // completion, and the tool's own allocations are checked by the icons tests.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string options =
        (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") + "detect_leaks=0";
    auto child = spawn_child(SpawnRequest{
        PAVRIN_APPS_TOOL, {"choose"}, {{"ASAN_OPTIONS", options}}, {}, false, true, false, true});
    if (child) {
      pid_ = child->pid;
      out_ = std::move(child->stdout_fd);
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
      return fail("the tool ended without showing the panel, after \"" + out + "\"");
    }
    if (!shown) return fail("the panel did not show");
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
    if (!answered) return fail("no answer");
    std::string out;
    if (!read_all(out_.get(), out)) return fail("unreadable answer");
    int status = 0;
    (void)::waitpid(pid_, &status, 0);
    pid_ = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return fail("wait status " + std::to_string(status) + " after \"" + out + "\"");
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
  std::optional<std::string> fail(std::string why) {
    why_ = std::move(why);
    return std::nullopt;
  }

  std::string why_;
  pid_t pid_ = -1;
  UniqueFd out_;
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
