#include "discord/presence_task.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include "fake_discord.h"
#include "pavrin/testing/eventually.h"
#include "pavrin/testing/temp_dir.h"
#include "runtime/runtime.h"

namespace pavrin {
namespace {

using namespace std::chrono_literals;
using testing::FakeDiscord;
using testing::FakeDiscordConnection;
using testing::FakeFrame;

constexpr std::uint32_t kPid = 4242;
constexpr std::string_view kClientId = "1234567890123456789";
constexpr auto kLong = 10s;  // a generous limit for anything that should happen

DiscordTimings fast_timings() {
  return {.retry = 200ms, .gather = 100ms, .io_limit = 3s};
}

Json activity(std::string details) {
  return Json{{"details", std::move(details)}, {"assets", {{"large_text", "Pavrin VPN"}}}};
}

// This process's resident memory in KiB, from /proc.
long rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// The client on a one-thread runtime, Discord played by the test thread. Cancelling the task
// stands for the presence sender going away.
class PresenceClientTest : public ::testing::Test {
 protected:
  void start(DiscordTimings timings = fast_timings()) {
    DiscordClient client{presence_,
                         log_,
                         DiscordEnvironment{dir_.path().string(), std::nullopt},
                         kPid,
                         std::string(kClientId),
                         timings};
    stop_ = std::make_unique<asio::cancellation_signal>();
    done_ = asio::co_spawn(rt_.executor(), discord_presence_task(std::move(client)),
                           asio::bind_cancellation_slot(stop_->slot(), asio::use_future));
  }

  void TearDown() override {
    if (done_.valid()) {
      stop_sender();
      EXPECT_TRUE(ended());
    }
  }

  void set(std::optional<Json> value) { presence_->set_if_changed(std::move(value)); }

  // Once per started task: the signal must not be used after the task has ended.
  void stop_sender() {
    asio::post(rt_.executor(), [this] { stop_->emit(asio::cancellation_type::terminal); });
  }

  // The task has ended (without an exception) within the limit.
  bool ended() {
    if (done_.wait_for(kLong) != std::future_status::ready) return false;
    std::future<void> done = std::move(done_);
    EXPECT_NO_THROW(done.get());
    return true;
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& line : log_->lines()) {
      const auto at = line.find("[app] discord: ");
      if (at != std::string::npos) out.push_back(line.substr(at + 15));
    }
    return out;
  }

  bool logged(std::string_view text) {
    return testing::eventually(
        [&] {
          const auto l = lines();
          return std::find(l.begin(), l.end(), text) != l.end();
        },
        kLong, 5ms);
  }

  // The next SET_ACTIVITY frame's payload.
  static Json status(FakeDiscordConnection& c) {
    auto frame = c.read_frame();
    if (!frame) return Json("no frame");
    EXPECT_EQ(frame->opcode, 1u);
    return frame->json();
  }

  // Sets `value`, lets the client connect and checks its first status; the connection.
  std::unique_ptr<FakeDiscordConnection> connected(FakeDiscord& discord, const Json& value) {
    set(value);
    auto c = discord.accept_ready();
    if (!c) return nullptr;
    EXPECT_EQ(status(*c), status_for(value, 1));
    return c;
  }

  static Json status_for(const std::optional<Json>& value, int nonce) {
    return Json{{"cmd", "SET_ACTIVITY"},
                {"args", {{"pid", kPid}, {"activity", value ? *value : Json()}}},
                {"nonce", std::to_string(nonce)}};
  }

  Runtime rt_{1, 1};
  testing::TempDir dir_;
  std::shared_ptr<DiscordPresenceChannel> presence_ =
      std::make_shared<DiscordPresenceChannel>(rt_.executor(), DiscordPresence{});
  LogSinkPtr log_ = std::make_shared<LogSink>();
  std::unique_ptr<asio::cancellation_signal> stop_;
  std::future<void> done_;
};

TEST_F(PresenceClientTest, HandshakeThenStatusFramesWithNoncesPerConnection) {
  FakeDiscord discord(dir_.path());
  start({.retry = 1h, .gather = 50ms, .io_limit = 3s});
  set(activity("one"));

  auto c = discord.accept();
  ASSERT_TRUE(c);
  auto hello = c->read_frame();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->opcode, 0u);
  EXPECT_EQ(hello->text, R"({"client_id":"1234567890123456789","v":1})");
  ASSERT_TRUE(c->ready("alice"));
  auto first = c->read_frame();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->opcode, 1u);
  // Compact, keys in byte order, the activity as given.
  EXPECT_EQ(first->text, R"({"args":{"activity":{"assets":{"large_text":"Pavrin VPN"},)"
                         R"("details":"one"},"pid":4242},"cmd":"SET_ACTIVITY","nonce":"1"})");
  EXPECT_TRUE(logged("connected to Discord (alice)"));

  set(activity("two"));
  EXPECT_EQ(status(*c), status_for(activity("two"), 2));
  set(activity("three"));
  EXPECT_EQ(status(*c), status_for(activity("three"), 3));

  // Discord quits the connection: logged; a change reconnects at once (the retry wait is an
  // hour) and the nonces start again.
  c->close();
  EXPECT_TRUE(logged("connection to Discord lost: Discord closed"));
  set(activity("four"));
  auto again = discord.accept_ready("bob");
  ASSERT_TRUE(again);
  EXPECT_EQ(status(*again), status_for(activity("four"), 1));
  EXPECT_TRUE(logged("connected to Discord (bob)"));
}

TEST_F(PresenceClientTest, QuickChangesAreGatheredIntoOneSendAfterThePause) {
  FakeDiscord discord(dir_.path());
  start({.retry = 1h, .gather = 400ms, .io_limit = 3s});
  auto c = connected(discord, activity("start"));
  ASSERT_TRUE(c);

  const auto first_change = std::chrono::steady_clock::now();
  set(activity("a"));
  set(activity("b"));
  set(std::nullopt);  // none and present again within the pause: never cleared
  set(activity("c"));
  EXPECT_EQ(status(*c), status_for(activity("c"), 2));
  EXPECT_GE(std::chrono::steady_clock::now() - first_change, 400ms);
  EXPECT_TRUE(c->quiet_for(800ms));
  const auto l = lines();
  EXPECT_EQ(std::count(l.begin(), l.end(), "status cleared"), 0);
}

TEST_F(PresenceClientTest, PingIsAnsweredWithItsPayloadAndErrorRepliesAreLogged) {
  FakeDiscord discord(dir_.path());
  start();
  auto c = connected(discord, activity("x"));
  ASSERT_TRUE(c);

  struct Ping {
    std::string sent;
    std::string answered;
  };
  for (const Ping& p : std::vector<Ping>{{R"({"b": [1, 2], "a": "z"})", R"({"a":"z","b":[1,2]})"},
                                         {"{not json", "null"},
                                         {"", "null"}}) {
    SCOPED_TRACE(p.sent);
    ASSERT_TRUE(c->write_raw(testing::fake_frame_bytes(3, p.sent)));
    auto pong = c->read_frame();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, 4u);
    EXPECT_EQ(pong->text, p.answered);
  }

  // An "ERROR" reply is logged and the connection goes on.
  ASSERT_TRUE(
      c->write_frame(1, {{"evt", "ERROR"}, {"data", {{"code", 4000}, {"message", "bad"}}}}));
  EXPECT_TRUE(logged("Discord refused the status: bad"));
  ASSERT_TRUE(c->write_frame(1, {{"evt", "ERROR"}, {"data", {{"code", 4000}}}}));
  EXPECT_TRUE(logged("Discord refused the status: ?"));
  // Other replies are passed over.
  ASSERT_TRUE(c->write_frame(1, {{"evt", nullptr}, {"cmd", "SET_ACTIVITY"}}));
  ASSERT_TRUE(c->write_frame(7, {{"evt", "SOMETHING"}}));
  set(activity("y"));
  EXPECT_EQ(status(*c), status_for(activity("y"), 2));
  const auto l = lines();
  EXPECT_EQ(l.size(), 3u);  // connected, and the two refusals
}

TEST_F(PresenceClientTest, CloseEndsTheConnectionAndTheClientReturnsAfterTheRetryWait) {
  struct Case {
    std::string name;
    Json payload;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"message", {{"code", 1000}, {"message", "bye"}}, "connection to Discord lost: bye"},
      {"empty", Json::object(), "connection to Discord lost: closed"},
      {"message_not_a_string", {{"message", 1}}, "connection to Discord lost: closed"},
  };
  FakeDiscord discord(dir_.path());
  start({.retry = 300ms, .gather = 50ms, .io_limit = 3s});
  set(activity("x"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = discord.accept_ready();
    ASSERT_TRUE(conn);
    ASSERT_EQ(status(*conn)["nonce"], "1");
    // Taken before the write: the client may read the close before this thread runs again.
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(conn->write_frame(2, c.payload));
    EXPECT_TRUE(conn->closed_within(kLong));
    EXPECT_TRUE(logged(c.logged));
    // No change: back only after the retry wait.
    auto next = discord.accept();
    ASSERT_TRUE(next);
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 300ms);
    ASSERT_TRUE(next->read_frame());
    ASSERT_TRUE(next->ready());
    ASSERT_EQ(status(*next)["nonce"], "1");
    next->close();
    EXPECT_TRUE(logged("connection to Discord lost: Discord closed"));
  }
}

// Texts Discord (or whatever listens at its socket) sends reach the log as one bounded line
// each: no forged lines, and the earlier history stays in the file.
TEST_F(PresenceClientTest, PeerTextsAreLoggedAsOneBoundedLineEach) {
  log_->set_path(dir_ / "pavrin.log");
  for (int i = 0; i < 50; ++i) log_message(*log_, "history " + std::to_string(i));
  const std::string forged = "x\n2026-01-01 00:00:00Z [app] forged line\r\n";
  const std::string escaped = "x\\n2026-01-01 00:00:00Z [app] forged line\\r\\n";
  // As long as a frame allows (1 MiB with its JSON around it).
  const std::string huge = forged + std::string(kMaxIpcPayloadBytes - 256, 'm');
  const std::string cut = " bytes cut)";

  FakeDiscord discord(dir_.path());
  start({.retry = 1h, .gather = 50ms, .io_limit = 3s});
  set(activity("x"));
  {
    auto c = discord.accept();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->read_frame());
    ASSERT_TRUE(c->write_frame(2, {{"code", 4000}, {"message", huge}}));  // a refused handshake
    EXPECT_TRUE(c->closed_within(kLong));
  }
  set(activity("y"));  // back at once rather than after the retry wait
  auto c = discord.accept_ready("eve" + forged);
  ASSERT_TRUE(c);
  ASSERT_EQ(status(*c)["nonce"], "1");
  for (const std::string& message : {forged, huge}) {
    ASSERT_TRUE(c->write_frame(1, {{"evt", "ERROR"}, {"data", {{"message", message}}}}));
  }
  ASSERT_TRUE(c->write_frame(2, {{"message", huge}}));
  EXPECT_TRUE(c->closed_within(kLong));
  EXPECT_TRUE(testing::eventually([&] { return lines().size() >= 5; }, kLong, 5ms));

  const auto l = lines();
  ASSERT_EQ(l.size(), 5u);
  const auto bounded_cut = [&](const std::string& line, std::string_view start) {
    return line.starts_with(std::string(start) + escaped) && line.ends_with(cut) &&
           line.size() < kMaxLogMessageBytes + 32;  // the bound and its mark
  };
  EXPECT_TRUE(bounded_cut(l[0], "Discord did not accept the connection: ")) << l[0].substr(0, 99);
  EXPECT_EQ(l[1], "connected to Discord (eve" + escaped + ")");
  EXPECT_EQ(l[2], "Discord refused the status: " + escaped);
  EXPECT_TRUE(bounded_cut(l[3], "Discord refused the status: ")) << l[3].substr(0, 99);
  EXPECT_TRUE(bounded_cut(l[4], "connection to Discord lost: ")) << l[4].substr(0, 99);

  // The file: the history, then one stamped line per message.
  std::vector<std::string> file;
  std::istringstream in(testing::slurp(dir_ / "pavrin.log"));
  for (std::string line; std::getline(in, line);) file.push_back(line);
  ASSERT_EQ(file.size(), 55u);
  EXPECT_TRUE(file[0].ends_with("[app] history 0"));
  EXPECT_TRUE(file[49].ends_with("[app] history 49"));
  const std::regex stamped(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}Z \[app\] .*)");
  for (const std::string& line : file) {
    EXPECT_TRUE(std::regex_match(line, stamped)) << line.substr(0, 99);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "pavrin.old.log"));
}

// The sanitizers keep freed memory aside and slow the parsing of long texts: memory is
// compared in the plain build only, and fewer frames are sent under them.
#if defined(PAVRIN_SANITIZE) || defined(PAVRIN_TSAN)
constexpr bool kMemoryComparable = false;
constexpr int kRefusals = 12;
#else
constexpr bool kMemoryComparable = true;
constexpr int kRefusals = 120;
#endif

// A stream of refusals with 1 MiB texts: memory stays near what short texts take.
TEST_F(PresenceClientTest, LongRefusalTextsDoNotGrowMemory) {
  FakeDiscord discord(dir_.path());
  start();
  auto c = connected(discord, activity("x"));
  ASSERT_TRUE(c);
  const auto flood = [&](std::size_t message_bytes, int frames) {
    const std::string bytes = testing::fake_frame_bytes(
        1, Json{{"evt", "ERROR"}, {"data", {{"message", std::string(message_bytes, 'm')}}}}.dump());
    for (int i = 0; i < frames; ++i) {
      if (!c->write_raw(bytes)) return false;
    }
    // Frames are handled in order: the answer to a ping follows the last refusal.
    if (!c->write_raw(testing::fake_frame_bytes(3, "{}"))) return false;
    const auto pong = c->read_frame();
    return pong && pong->opcode == 4u;
  };
  ASSERT_TRUE(flood(16, kRefusals));
  const long control = rss_kib();
  ASSERT_TRUE(flood(kMaxIpcPayloadBytes - 256, kRefusals));
  const long hostile = rss_kib();
  std::printf("RSS after %d short refusals: %ld KiB; after %d of 1 MiB: %ld KiB (+%ld KiB)\n",
              kRefusals, control, kRefusals, hostile, hostile - control);
  // Before the bound every text stayed in the log's buffer: +120 MiB.
  if (kMemoryComparable) {
    EXPECT_LT(hostile - control, 40 * 1024);
  }
  const auto l = lines();
  ASSERT_EQ(l.size(), 2u * kRefusals + 1);
  EXPECT_TRUE(l.back().ends_with(" bytes cut)"));
  EXPECT_LT(l.back().size(), kMaxLogMessageBytes + 32);
}

TEST_F(PresenceClientTest, RefusedHandshakeIsLoggedOncePerRunOfRefusals) {
  FakeDiscord discord(dir_.path());
  start({.retry = 50ms, .gather = 50ms, .io_limit = 3s});
  set(activity("x"));
  const Json refusal = {{"code", 4000}, {"message", "Invalid Client ID"}};
  for (int i = 0; i < 3; ++i) {
    auto c = discord.accept();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->read_frame());
    ASSERT_TRUE(c->write_frame(2, refusal));
    EXPECT_TRUE(c->closed_within(kLong));
  }
  {
    // "READY" on the wrong opcode is a refusal too, still of the same run.
    auto c = discord.accept();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->read_frame());
    ASSERT_TRUE(c->write_frame(0, {{"evt", "READY"}}));
    EXPECT_TRUE(c->closed_within(kLong));
  }
  {
    auto c = discord.accept();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->read_frame());
    ASSERT_TRUE(c->ready(std::nullopt));
    ASSERT_EQ(status(*c)["nonce"], "1");
    EXPECT_TRUE(logged("connected to Discord (?)"));
  }
  // The connection lost; a new refusal after a success is logged again.
  EXPECT_TRUE(logged("connection to Discord lost: Discord closed"));
  auto c = discord.accept();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->read_frame());
  ASSERT_TRUE(c->write_raw(testing::fake_frame_bytes(1, "{garbage")));
  EXPECT_TRUE(c->closed_within(kLong));
  EXPECT_TRUE(logged("Discord did not accept the connection: null"));
  const std::vector<std::string> expected = {
      "Discord did not accept the connection: Invalid Client ID",
      "connected to Discord (?)",
      "connection to Discord lost: Discord closed",
      "Discord did not accept the connection: null",
  };
  EXPECT_EQ(lines(), expected);
}

TEST_F(PresenceClientTest, HandshakeFailuresAreRefusalsWithTheFailureText) {
  struct Case {
    std::string name;
    std::function<void(FakeDiscordConnection&)> discord_does;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"stalls", [](FakeDiscordConnection&) {}, "timed out"},
      {"announces_too_long_a_reply",
       [](FakeDiscordConnection& c) {
         (void)c.write_raw(testing::fake_frame_bytes(1, "", kMaxIpcPayloadBytes + 1));
       },
       "invalid data"},
      {"vanishes", [](FakeDiscordConnection& c) { c.close(); }, "early eof"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDiscord discord(dir_.path());
    start({.retry = 1h, .gather = 50ms, .io_limit = 200ms});
    set(activity(c.name));
    auto conn = discord.accept();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->read_frame());
    c.discord_does(*conn);
    EXPECT_TRUE(logged("Discord did not accept the connection: " + c.logged));
    stop_sender();
    ASSERT_TRUE(ended());
  }
}

TEST_F(PresenceClientTest, OverlongFrameEndsTheConnectionWithoutWaitingForItsPayload) {
  FakeDiscord discord(dir_.path());
  start();
  auto c = connected(discord, activity("x"));
  ASSERT_TRUE(c);
  // Exactly 1 MiB is read (and answered, as a ping); one byte more is refused at the header.
  const std::string mib = "\"" + std::string(kMaxIpcPayloadBytes - 2, 'p') + "\"";
  std::thread writer([&] { (void)c->write_raw(testing::fake_frame_bytes(3, mib)); });
  auto pong = c->read_frame();
  writer.join();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, 4u);
  EXPECT_EQ(pong->text, mib);
  ASSERT_TRUE(c->write_raw(testing::fake_frame_bytes(3, "", kMaxIpcPayloadBytes + 1)));
  EXPECT_TRUE(c->closed_within(kLong));
  EXPECT_TRUE(logged("connection to Discord lost: Discord closed"));
}

TEST_F(PresenceClientTest, StatusWriteThatStallsEndsTheConnection) {
  FakeDiscord discord(dir_.path());
  start({.retry = 1h, .gather = 20ms, .io_limit = 200ms});
  auto c = connected(discord, activity("x"));
  ASSERT_TRUE(c);
  // Discord stops reading; a status larger than the socket's buffer cannot be written.
  set(activity(std::string(4 << 20, 's')));
  EXPECT_TRUE(logged("connection to Discord lost: timed out"));
}

TEST_F(PresenceClientTest, SettingOffAndExitClearTheStatusAndHoldNoConnection) {
  FakeDiscord discord(dir_.path());
  start({.retry = 100ms, .gather = 100ms, .io_limit = 3s});
  auto c = connected(discord, activity("on"));
  ASSERT_TRUE(c);

  const auto off = std::chrono::steady_clock::now();
  set(std::nullopt);
  EXPECT_EQ(status(*c), status_for(std::nullopt, 2));
  EXPECT_GE(std::chrono::steady_clock::now() - off, 100ms);
  EXPECT_TRUE(c->closed_within(kLong));
  EXPECT_TRUE(logged("status cleared"));
  // No search while the value is none, even over many retry waits.
  EXPECT_FALSE(discord.accept(1s));

  // Present again: a new connection at once.
  set(activity("again"));
  c = discord.accept_ready();
  ASSERT_TRUE(c);
  EXPECT_EQ(status(*c), status_for(activity("again"), 1));
}

TEST_F(PresenceClientTest, SenderGoneWhileConnectedEndsTheConnectionAndTheTask) {
  FakeDiscord discord(dir_.path());
  start({.retry = 1h, .gather = 50ms, .io_limit = 3s});
  auto c = connected(discord, activity("x"));
  ASSERT_TRUE(c);
  stop_sender();
  EXPECT_TRUE(ended());
  EXPECT_TRUE(c->closed_within(kLong));
  EXPECT_EQ(lines().back(), "connection to Discord lost: app closing");
}

TEST_F(PresenceClientTest, SenderGoneWhileNotConnectedEndsTheTaskQuietly) {
  for (bool value_present : {false, true}) {
    SCOPED_TRACE(value_present);
    start({.retry = 1h, .gather = 50ms, .io_limit = 3s});
    if (value_present) set(activity("x"));
    stop_sender();
    EXPECT_TRUE(ended());
  }
  EXPECT_TRUE(lines().empty());
}

TEST_F(PresenceClientTest, OffFromTheStartTouchesNoSocketAndLogsNothing) {
  FakeDiscord discord(dir_.path());
  start({.retry = 20ms, .gather = 20ms, .io_limit = 3s});
  EXPECT_FALSE(discord.accept(1s));
  EXPECT_TRUE(lines().empty());
}

TEST_F(PresenceClientTest, DiscordAbsentForAWhileLogsNothingAndDoesNotSpin) {
  start({.retry = 100ms, .gather = 20ms, .io_limit = 3s});
  set(activity("x"));
  const auto wall_start = std::chrono::steady_clock::now();
  const double cpu_start = cpu_seconds();
  // About ten searches of thirty candidates each. Nothing outside counts the searches, so the
  // client's CPU time over a while tells a spinning search from one that waits between tries.
  std::this_thread::sleep_for(1s);
  const double cpu = cpu_seconds() - cpu_start;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  // A spinning search takes all the time it gets; fifty real ones took 0.29 s under
  // AddressSanitizer on a busy machine, so ten stay far below the half in any tree.
  EXPECT_LT(cpu, 0.5 * wall) << "cpu " << cpu << " s over " << wall << " s";
  EXPECT_TRUE(lines().empty());

  // Discord starts: the next search finds it.
  FakeDiscord discord(dir_.path(), 7);
  auto c = discord.accept_ready();
  ASSERT_TRUE(c);
  EXPECT_EQ(status(*c)["nonce"], "1");
}

TEST_F(PresenceClientTest, DiscordVanishingIsLoggedOnceThenSearchedForQuietly) {
  auto discord = std::make_unique<FakeDiscord>(dir_.path());
  start({.retry = 20ms, .gather = 20ms, .io_limit = 3s});
  auto c = connected(*discord, activity("x"));
  ASSERT_TRUE(c);
  discord.reset();
  c.reset();
  EXPECT_TRUE(logged("connection to Discord lost: Discord closed"));
  // Many searches later nothing more is logged; a returning Discord is found.
  discord = std::make_unique<FakeDiscord>(dir_.path(), 1);
  c = discord->accept_ready();
  ASSERT_TRUE(c);
  const std::vector<std::string> expected = {"connected to Discord (alice)",
                                             "connection to Discord lost: Discord closed"};
  const auto l = lines();
  ASSERT_GE(l.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(l.begin(), l.begin() + 2), expected);
}

}  // namespace
}  // namespace pavrin
