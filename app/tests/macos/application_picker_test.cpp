// The picker tool's caller side: where the tool is found, what it is sent, and how its
// answers and failures come back. Scripts stand in for the tool here.
#include "macos/application_picker.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pavrin/testing/temp_dir.h"

namespace pavrin::testing {
namespace {

namespace fs = std::filesystem;

class PickerToolTest : public ::testing::Test {
 protected:
  // A stand-in tool: a shell script that reads its input to the end, as the real one does,
  // then runs this body.
  fs::path tool(const std::string& name, const std::string& body) const {
    const fs::path path = dir_ / name;
    write_file(path, "#!/bin/sh\ncat >/dev/null\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
  TempDir dir_;
};

TEST_F(PickerToolTest, BundledToolOrFallback) {
  const fs::path macos = dir_ / "Pavrin.app" / "Contents" / "MacOS";
  const fs::path own = macos / "pavrin";
  const fs::path fallback = "/dev/pavrin-apps";
  fs::create_directories(macos);
  EXPECT_EQ(picker_tool_path(own, fallback), fallback);  // not bundled yet
  EXPECT_EQ(picker_tool_path(std::nullopt, fallback), fallback);
  EXPECT_EQ(picker_tool_path(fs::path("pavrin"), fallback), fallback);  // no folder

  fs::create_directories(dir_ / "Pavrin.app" / "Contents" / "Resources" / "service" /
                         "pavrin-apps");  // a folder is not the tool
  EXPECT_EQ(picker_tool_path(own, fallback), fallback);
  fs::remove(dir_ / "Pavrin.app" / "Contents" / "Resources" / "service" / "pavrin-apps");
  write_file(dir_ / "Pavrin.app" / "Contents" / "Resources" / "service" / "pavrin-apps", "");
  // The ".." stays in the path.
  EXPECT_EQ(picker_tool_path(own, fallback),
            macos / ".." / "Resources" / "service" / "pavrin-apps");
}

TEST_F(PickerToolTest, IconsSendsExistingAbsoluteFilesOnceInOrder) {
  const fs::path echo = dir_ / "echo-tool";
  write_file(echo, "#!/bin/sh\n[ \"$1\" = icons ] || exit 3\ncat\n");
  ::chmod(echo.c_str(), 0755);
  for (const char* name : {"b", "a", "c d"}) write_file(dir_ / name, "x");
  fs::create_directories(dir_ / "folder");
  std::vector<std::string> paths{(dir_ / "b").string(),
                                 "relative",
                                 "",
                                 (dir_ / "a").string(),
                                 (dir_ / "missing").string(),
                                 (dir_ / "folder").string(),
                                 (dir_ / "c d").string(),
                                 (dir_ / "b").string()};
  auto sent = load_application_icons(paths, echo);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent,
            Json::array({(dir_ / "a").string(), (dir_ / "b").string(), (dir_ / "c d").string()}));
  // Nothing left: the tool still runs, with [].
  auto none = load_application_icons({"relative", (dir_ / "missing").string()}, echo);
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, Json::array());
}

TEST_F(PickerToolTest, AnswersAndFailures) {
  struct Case {
    std::string body;
    std::optional<Json> answer;  // none: an error whose text holds `error`
    std::string error;
  };
  const Case cases[] = {
      {"printf '\"/bin/sh\"'", Json("/bin/sh"), ""},
      {"printf 'null'", Json(nullptr), ""},
      {"printf '{\"/x\": \"data:image/png;base64,AA==\"}'",
       Json{{"/x", "data:image/png;base64,AA=="}}, ""},
      {"exit 1", std::nullopt, "parse error"},  // empty output; the exit status is not looked at
      {"printf 'not json'", std::nullopt, "parse error"},
      {"printf '\"/a\" trailing'", std::nullopt, "parse error"},
      {"printf 'oops' >&2; printf '3'", Json(3), ""},  // standard error is not read
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path t = tool("tool" + std::to_string(n++), c.body);
    for (const Result<Json>& r : {run_application_picker(t), load_application_icons({}, t)}) {
      if (c.answer) {
        ASSERT_TRUE(r) << c.body << ": " << r.error();
        EXPECT_EQ(*r, *c.answer) << c.body;
      } else {
        ASSERT_FALSE(r) << c.body;
        EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
      }
    }
  }
}

TEST_F(PickerToolTest, ModeIsTheOnlyArgument) {
  const fs::path t = tool("args", "printf '\"%s\"' \"$*\"");
  EXPECT_EQ(run_application_picker(t).value(), Json("choose"));
  EXPECT_EQ(load_application_icons({}, t).value(), Json("icons"));
}

TEST_F(PickerToolTest, ToolThatCannotStart) {
  const std::string missing = "No such file or directory (os error 2)";
  for (const Result<Json>& r : {run_application_picker(dir_ / "absent"),
                                load_application_icons({"/bin/sh"}, dir_ / "absent")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), missing);
  }
  write_file(dir_ / "not-executable", "#!/bin/sh\n");
  auto r = run_application_picker(dir_ / "not-executable");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace pavrin::testing
