#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/core_output.h"
#include "pavrin/fd_io.h"

namespace pavrin {
namespace {

// The messages of the buffered log lines, without their time stamps.
std::vector<std::string> messages(const LogSink& sink) {
  std::vector<std::string> out;
  for (const auto& line : sink.lines()) out.push_back(line.substr(line.find("Z ") + 2));
  return out;
}

// Writes `bytes` in pieces of `piece` bytes (all at once for 0) into a pump and gives the
// logged messages. The writer must never meet a closed pipe: the real core would die of it.
std::vector<std::string> pump(const std::string& bytes, const char* prefix = "core",
                              std::size_t piece = 0,
                              std::shared_ptr<CoreOutputWatch> watch = nullptr) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  auto sink = std::make_shared<LogSink>();
  std::thread reader(pump_output_to_log, std::move(read_end), prefix, sink, watch);
  std::string_view rest(bytes);
  while (!rest.empty()) {
    const std::size_t n = piece == 0 ? rest.size() : std::min(piece, rest.size());
    const Status written = write_all_no_sigpipe(write_end.get(), rest.substr(0, n));
    EXPECT_TRUE(written.ok()) << written.error();
    if (!written) break;
    rest.remove_prefix(n);
  }
  write_end.reset();
  reader.join();
  return messages(*sink);
}

std::string many_lines(std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += "a line the core goes on writing\n";
  return out;
}

TEST(PumpOutputToLog, LogsEachLineWithItsRole) {
  EXPECT_EQ(pump("first\r\nsecond\n\nlast without lf\r"),
            (std::vector<std::string>{"[core] first", "[core] second", "[core] ",
                                      "[core] last without lf\\r"}));  // escaped by the log
  EXPECT_EQ(pump("x\n", "probe"), (std::vector<std::string>{"[probe] x"}));
  EXPECT_TRUE(pump("").empty());
}

// The starter learns that a port was taken from the core's own failure line, last line or not.
TEST(PumpOutputToLog, TellsTheWatchOfATakenPortAndOfTheEnd) {
  struct Case {
    std::string output;
    bool taken;
  };
  const Case cases[] = {
      {"Failed to start: main: failed to start server > app/proxyman/inbound: failed to listen TCP "
       "on 127.0.0.1:17808 > listen tcp 127.0.0.1:17808: bind: address already in use\n",
       true},
      {"started\nfailed to listen TCP on 127.0.0.1:1 > Address already in use", true},
      {"Failed to start: main: failed to load config files\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    auto watch = std::make_shared<CoreOutputWatch>();
    (void)pump(c.output, "probe", 0, watch);
    EXPECT_EQ(watch->address_in_use.load(), c.taken) << c.output;
    EXPECT_EQ(watch->pipes_ended.load(), 1) << c.output;
  }
}

TEST(PumpOutputToLog, StopsLoggingAtTheFirstLineThatIsNotUtf8ButReadsOn) {
  EXPECT_EQ(pump("ok \xd0\xbf\n\xff bad\nnever\n"),
            (std::vector<std::string>{"[core] ok \xd0\xbf"}));
  // Far more than a pipe holds comes after the bad line, and all of it is taken.
  EXPECT_EQ(pump("first\n\xc3\x28\n" + many_lines(1 << 20)),
            (std::vector<std::string>{"[core] first"}));
}

// The pump cuts a line at its limit; the log then bounds every message (one_log_line).
TEST(PumpOutputToLog, LogsEachLongLineOnceCutWithAMarkHoweverTheReadsFall) {
  const std::size_t limit = kCoreLineLimit;
  const std::string mark(kCoreLineCutMark);
  std::string wide;  // three-byte characters straddling the limit
  while (wide.size() < 100000) wide += "\xe2\x82\xac";
  struct Case {
    const char* name;
    std::string line;  // written with a line feed
    std::string logged;
  };
  const Case cases[] = {
      {"longer than a read", std::string(9000, 'a'), std::string(9000, 'a')},
      {"at the limit", std::string(limit, 'x'), std::string(limit, 'x')},
      {"at the limit with cr", std::string(limit, 'x') + "\r", std::string(limit, 'x')},
      {"one byte over", std::string(limit + 1, 'x'), std::string(limit, 'x') + mark},
      {"far over", std::string(100000, 'y'), std::string(limit, 'y') + mark},
      {"cut between characters", wide, wide.substr(0, limit / 3 * 3) + mark},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{0}, std::size_t{1000}, std::size_t{8193}}) {
      EXPECT_EQ(pump("before\n" + c.line + "\nafter\n", "core", piece),
                (std::vector<std::string>{"[core] before", one_log_line("[core] " + c.logged),
                                          "[core] after"}))
          << c.name << ", pieces of " << piece;
    }
  }
  // A last line without a line feed is cut the same way.
  EXPECT_EQ(pump(std::string(limit + 5, 'z')),
            (std::vector<std::string>{one_log_line("[core] " + std::string(limit, 'z') + mark)}));
}

TEST(PumpOutputToLog, ALongLineIsCheckedForUtf8BeyondTheCut) {
  // Continuation bytes only, or a bad byte past the limit: the line is not UTF-8.
  EXPECT_TRUE(pump(std::string(100 * 1024, '\x80') + "\nnever\n" + many_lines(1 << 20)).empty());
  EXPECT_EQ(pump("first\n" + std::string(kCoreLineLimit + 10, 'x') + "\xff\nnever\n"),
            (std::vector<std::string>{"[core] first"}));
}

}  // namespace
}  // namespace pavrin
