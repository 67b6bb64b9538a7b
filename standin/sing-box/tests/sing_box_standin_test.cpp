// The stand-in sing-box: "check" accepts the helper's document and refuses broken ones.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "pavrin/process.h"
#include "pavrin/testing/temp_dir.h"

namespace {

using nlohmann::json;

json sample() {
  auto r = pavrin::run_captured(PAVRIN_HELPER_PROGRAM, {"--test-config"});
  return r.ok() ? json::parse(r->out) : json();
}

pavrin::CapturedOutput check(const std::string& text) {
  pavrin::testing::TempDir dir;
  pavrin::testing::write_file(dir / "tun.json", text);
  auto r = pavrin::run_captured(PAVRIN_SING_BOX, {"check", "-c", (dir / "tun.json").string()});
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : pavrin::CapturedOutput{};
}

TEST(SingBoxStandin, CheckAcceptsTheHelpersDocumentAndRefusesBrokenShapes) {
  const json good = sample();
  ASSERT_TRUE(good.is_object());
  EXPECT_EQ(check(good.dump()).exit_code, 0);

  struct Case {
    const char* name;
    json::json_pointer at;
    json value;  // null = remove the member
  };
  const Case cases[] = {
      {"no route", json::json_pointer("/route"), nullptr},
      {"unknown outbound in a rule", json::json_pointer("/route/rules/2/outbound"), "nowhere"},
      {"port as text", json::json_pointer("/outbounds/0/server_port"), "17808"},
      {"unknown DNS detour", json::json_pointer("/dns/servers/0/detour"), "nowhere"},
      {"unknown top-level member", json::json_pointer("/extra"), 1},
      {"process path not a list", json::json_pointer("/route/rules/2/process_path"), "/bin/x"},
  };
  for (const auto& c : cases) {
    json doc = good;
    if (c.value.is_null()) {
      doc.erase(c.at.back());
    } else {
      doc[c.at] = c.value;
    }
    auto r = check(doc.dump());
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(r.err.rfind("FATAL[0000] decode config at ", 0), 0u) << c.name << ": " << r.err;
  }
  EXPECT_EQ(check("{").exit_code, 1);
}

}  // namespace
