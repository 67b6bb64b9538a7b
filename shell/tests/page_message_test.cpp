#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pavrin/shell/page_message.h"
#include "pavrin/shell/reply.h"

namespace {

using pavrin::shell::parse_page_message;
using pavrin::shell::Reply;

TEST(PageMessage, Parses) {
  auto m = parse_page_message(R"({"cmd":"connect","args":{"serverId":null,"group":"*"}})");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->name, "connect");
  EXPECT_EQ(m->args, nlohmann::json::parse(R"({"serverId":null,"group":"*"})"));

  auto bare = parse_page_message(R"({"cmd":"get_state"})");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->args, nlohmann::json::object());

  // Arguments that are no object still reach the command, which reads its keys and fails.
  auto odd = parse_page_message(R"({"cmd":"set_settings","args":"text"})");
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(odd->args, "text");
}

TEST(PageMessage, RejectsMalformed) {
  for (const char* text : {"", "null", "[]", "{}", R"({"cmd":""})", R"({"cmd":5})",
                           R"({"cmd":"a"} x)", R"({"cmd":"a","args":)", "\"get_state\""}) {
    EXPECT_FALSE(parse_page_message(text).ok()) << text;
  }
}

TEST(PageMessage, ShellOperationsHaveAFamily) {
  EXPECT_TRUE(pavrin::shell::is_shell_operation("window:minimize"));
  EXPECT_FALSE(pavrin::shell::is_shell_operation("get_state"));
}

TEST(PageMessage, OnlyTheApplicationsOwnPages) {
  for (const char* uri : {"pavrin://localhost/", "pavrin://localhost/index.html",
                          "pavrin://localhost/index.html?x=1#top"}) {
    EXPECT_TRUE(pavrin::shell::is_app_page(uri)) << uri;
  }
  for (const char* uri :
       {"", "pavrin://localhost", "pavrin://localhost.evil/", "pavrin://localhost:8080/",
        "pavrin://user@localhost/", "pavrin://evil/localhost/", "PAVRIN://LOCALHOST/",
        "http://127.0.0.1:8080/", "http://127.0.0.1/pavrin://localhost/index.html",
        "https://evil.example/?pavrin://localhost/", "https://evil.example/#pavrin://localhost/",
        "data:text/html,pavrin://localhost/", "about:blank", "blob:pavrin://localhost/1234",
        " pavrin://localhost/"}) {
    EXPECT_FALSE(pavrin::shell::is_app_page(uri)) << uri;
  }
}

TEST(PageMessage, Answers) {
  EXPECT_EQ(pavrin::shell::page_answer(true, "{\"a\":1}"), R"({"ok":true,"value":{"a":1}})");
  EXPECT_EQ(pavrin::shell::page_answer(false, "\"no_server\""),
            R"({"ok":false,"error":"no_server"})");
}

TEST(PageMessage, AnswerScriptsQuoteWhatTheyCarry) {
  EXPECT_EQ(
      pavrin::shell::answer_script("k:1", true, "{\"a\":1}"),
      R"(window.__pavrinAnswer&&window.__pavrinAnswer("k:1","{\"ok\":true,\"value\":{\"a\":1}}");)");
  // A call id is the channel's own, but the script quotes it all the same; text that is no
  // UTF-8 cannot end the string.
  EXPECT_EQ(
      pavrin::shell::answer_script("\");alert(1);//", false, "\"\xff\""),
      R"(window.__pavrinAnswer&&window.__pavrinAnswer("\");alert(1);//","{\"ok\":false,\"error\":\"�\"}");)");
  EXPECT_TRUE(pavrin::shell::is_call_id("k3x9:12"));
  EXPECT_FALSE(pavrin::shell::is_call_id(""));
  EXPECT_FALSE(pavrin::shell::is_call_id(std::string(65, 'k')));
}

struct Sent {
  std::atomic<int> count{0};
  bool ok = false;
  std::string text;
};

Reply recording(Sent& s) {
  return Reply([&s](bool ok, std::string text) {
    s.ok = ok;
    s.text = std::move(text);
    ++s.count;
  });
}

TEST(Reply, FirstAnswerWins) {
  Sent s;
  {
    Reply r = recording(s);
    Reply copy = r;
    r.resolve(nlohmann::json{{"x", 1}});
    copy.reject("late");
    EXPECT_TRUE(copy.answered());
  }
  EXPECT_EQ(s.count, 1);
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.text, R"({"x":1})");
}

TEST(Reply, ErrorsAreJsonStrings) {
  Sent s;
  recording(s).reject("invalid args `patch` for command `set_settings`: \"quoted\"\n");
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(nlohmann::json::parse(s.text),
            "invalid args `patch` for command `set_settings`: \"quoted\"\n");
}

TEST(Reply, InvalidUtf8DoesNotThrow) {
  Sent s;
  recording(s).resolve(nlohmann::json(std::string("bad \xff byte")));
  EXPECT_EQ(s.count, 1);
  EXPECT_TRUE(nlohmann::json::accept(s.text));
}

TEST(Reply, DroppedUnansweredRejects) {
  Sent s;
  { Reply r = recording(s); }
  EXPECT_EQ(s.count, 1);
  EXPECT_FALSE(s.ok);
}

TEST(Reply, ManyThreadsOneAnswer) {
  Sent s;
  {
    Reply r = recording(s);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([r, i] { r.resolve(i); });
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(s.count, 1);
  EXPECT_TRUE(s.ok);
}

}  // namespace
