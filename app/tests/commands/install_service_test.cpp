// "install_service" through the command table against the osascript stand-in: the helper
// of this build (outside an application bundle) goes to the administrator prompt; a cancelled
// or failed prompt is logged, the service object asked afresh and published.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "commands/commands.h"
#include "core/start_core.h"
#include "spine_fixture.h"
#include "store/log.h"

namespace pavrin::testing {
namespace {

using namespace std::chrono_literals;

class InstallServiceTest : public SpineTest {
 protected:
  std::optional<std::pair<bool, std::string>> install() {
    ReplyProbe probe;
    shell::CommandCall c{"main", "install_service", Json::object(), probe.reply()};
    EXPECT_TRUE(dispatch_command(app(), c));
    return probe.wait(60s);
  }
  void osascript_knob(const char* name, std::string_view text) {
    write_file(mac_.state_dir() / "osascript" / name, text);
  }
  std::string prompts() { return slurp(mac_.state_dir() / "osascript" / "calls"); }
};

TEST_F(InstallServiceTest, AFailedOrCancelledPromptIsLoggedAndTheServicePublished) {
  struct Case {
    const char* name;
    const char* knob;
    std::string error;  // exact, or a prefix ending in ":"
  };
  const Case cases[] = {
      {"cancelled", "cancel", "service_install_cancelled"},
      {"script failed", "fail-script", "service_install:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    osascript_knob(c.knob, "the script broke");
    // A stale object from before: the answer of "hello" replaces it.
    inner()->service = Json{{"installed", true}, {"outdated", false}, {"version", "0.1.0"}};
    const std::size_t states = desktop_.emitted("state").size();

    auto a = install();
    ASSERT_TRUE(a && !a->first) << (a ? a->second : "no answer");
    const std::string error = Json::parse(a->second).get<std::string>();
    if (c.error.back() == ':') {
      EXPECT_TRUE(error.starts_with(c.error) && error.size() > c.error.size()) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
    // The log keeps one line per event: osascript's closing line break is escaped there.
    EXPECT_EQ(log_messages().back(), one_log_line("[app] service install failed: " + error));
    const Json none = {{"installed", false}, {"outdated", false}, {"version", nullptr}};
    EXPECT_EQ(inner()->service, none);
    const auto published = desktop_.emitted("state");
    ASSERT_EQ(published.size(), states + 1);
    EXPECT_EQ(published.back().payload["service"], none);
    std::filesystem::remove(mac_.state_dir() / "osascript" / c.knob);
  }
  // The prompt carried the helper of this build, beside which the stand-in sing-box lies.
  const std::string helper = std::filesystem::canonical(helper_program_path()).string();
  EXPECT_NE(prompts().find(helper), std::string::npos) << prompts();
}

}  // namespace
}  // namespace pavrin::testing
