/*
 * These tests cover the log store. format_log_stamp turns seconds into a UTC stamp. one_log_line
 * escapes a message and cuts it to a bound. LogSink keeps the newest lines in memory and, once
 * given a path, appends each line to a file that rotates by size. append_log_line stamps with the
 * current time and append_log_line_at with given seconds; log_message and log_owned_message add
 * the "[app] " prefix. The file tests check several cases: the first path set is kept, FIFOs are
 * never written, a planted link is replaced, and rotation happens strictly above
 * kRotateAboveBytes. The concurrency tests check that lines stay whole and that a full file
 * rotates once.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pavrin/testing/fifo_writer.h"
#include "pavrin/testing/temp_dir.h"
#include "pavrin/utf8.h"
#include "store/log.h"

namespace pavrin {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::TempDir;

// getline drops each line feed, so a file ending in "\n" gives no trailing empty entry.
std::vector<std::string> file_lines(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(slurp(p));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The cases cover zero-padding, Gregorian leap rules, clamping of pre-epoch seconds to the epoch,
// and the last second of year 9999.
TEST(LogStamp, FormatsPaddedUtcDates) {
  struct Case {
    std::int64_t seconds;
    const char* stamp;
  } cases[] = {
      {1772694489, "2026-03-05 07:08:09Z"},
      {1772874301, "2026-03-07 09:05:01Z"},
      {1709251199, "2024-02-29 23:59:59Z"},  // leap day
      {951825600, "2000-02-29 12:00:00Z"},   // leap day of a 400-year century
      {1703980800, "2023-12-31 00:00:00Z"},
      {4107542400, "2100-03-01 00:00:00Z"},  // 2100 has no leap day
      {0, "1970-01-01 00:00:00Z"},
      {-1, "1970-01-01 00:00:00Z"},  // a clock before the epoch
      {-86400 * 365, "1970-01-01 00:00:00Z"},
      {253402300799, "9999-12-31 23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_log_stamp(c.seconds), c.stamp) << c.seconds;
}

TEST(LogStamp, AgreesWithTheCLibraryOverFourCenturies) {
  // 146097 days is one full 400-year Gregorian cycle; the extra 366 days cover one more year past
  // it.
  for (std::int64_t day = 0; day < 146097 + 366; day += 1) {
    // This varies the time of day from day to day; day 1 gives 86400 + 7919 = 94319, which is
    // "1970-01-02 02:11:59Z".
    const std::int64_t t = day * 86400 + (day * 7919) % 86400;
    const time_t tt = static_cast<time_t>(t);
    struct tm tm {};
    ASSERT_NE(gmtime_r(&tt, &tm), nullptr);
    char want[64];
    strftime(want, sizeof want, "%Y-%m-%d %H:%M:%SZ", &tm);
    ASSERT_EQ(format_log_stamp(t), want) << t;
  }
}

TEST(LogBuffer, KeepsTheNewest400LinesInOrder) {
  LogSink sink;
  for (int i = 1; i <= 400; ++i) append_log_line(sink, "line " + std::to_string(i));
  auto lines = sink.lines();
  ASSERT_EQ(lines.size(), 400u);
  EXPECT_TRUE(lines.front().ends_with(" line 1"));

  append_log_line(sink, "line 401");
  lines = sink.lines();
  ASSERT_EQ(lines.size(), 400u);
  EXPECT_TRUE(lines.front().ends_with(" line 2"));
  EXPECT_TRUE(lines.back().ends_with(" line 401"));

  for (int i = 402; i <= 1000; ++i) append_log_line(sink, "line " + std::to_string(i));
  lines = sink.lines();
  ASSERT_EQ(lines.size(), 400u);
  // After 1000 appends, the 400 kept lines run from 1000 − 400 + 1 = 601 to 1000, oldest first.
  for (int i = 0; i < 400; ++i) {
    EXPECT_TRUE(lines[i].ends_with(" line " + std::to_string(601 + i))) << lines[i];
  }
}

TEST(LogBuffer, LinesAreStampedAndAppMessagesPrefixed) {
  LogSink sink;
  // append_log_line_at adds only the stamp, so a message that already carries its own tag is kept
  // as is.
  append_log_line_at(sink, "[core] started", 1772874301);
  log_message(sink, "exit");
  log_owned_message(sink, "subscription updated: 3 servers");
  auto lines = sink.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "2026-03-07 09:05:01Z [core] started");
  const std::regex stamped(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}Z \[app\] .*)");
  EXPECT_TRUE(std::regex_match(lines[1], stamped)) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(" [app] exit"));
  EXPECT_TRUE(lines[2].ends_with(" [app] subscription updated: 3 servers"));
}

TEST(LogFile, WithoutAPathLinesStayInTheBuffer) {
  TempDir dir;
  const auto cwd = fs::current_path();
  // The working directory is switched to the temporary one, so any file created under a default
  // relative name would show up there.
  fs::current_path(dir.path());
  LogSink sink;
  append_log_line(sink, "early");
  fs::current_path(cwd);
  EXPECT_FALSE(sink.path().has_value());
  EXPECT_EQ(sink.lines().size(), 1u);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(LogFile, AppendsEachLineWithOneLineFeed) {
  TempDir dir;
  LogSink sink;
  sink.set_path(dir / "pavrin.log");
  sink.set_path(dir / "other.log");  // the first path stays
  EXPECT_EQ(sink.path(), dir / "pavrin.log");

  append_log_line_at(sink, "[app] one", 1772694489);
  // A line feed in a message cannot start a line of its own.
  append_log_line_at(sink, "[app] two\n2026-01-01 00:00:00Z [app] forged", 1772694490);
  EXPECT_EQ(slurp(dir / "pavrin.log"),
            "2026-03-05 07:08:09Z [app] one\n"
            "2026-03-05 07:08:10Z [app] two\\n2026-01-01 00:00:00Z [app] forged\n");
  EXPECT_FALSE(fs::exists(dir / "other.log"));
  // The buffer holds the same line.
  EXPECT_EQ(sink.lines().back(),
            "2026-03-05 07:08:10Z [app] two\\n2026-01-01 00:00:00Z [app] forged");
}

TEST(LogLine, ControlCharactersEscapedAndLongMessagesCut) {
  const std::string cap(kMaxLogMessageBytes, 'a');
  // This is one character that must be kept or cut whole.
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    const char* what;
    std::string message;
    std::string line;
  };
  const Case cases[] = {
      {"plain", "[app] connected", "[app] connected"},
      {"line breaks", "a\nb\r\nc", "a\\nb\\r\\nc"},
      {"tab, escape, NUL, DEL", std::string("t\tx\x1b[31m\0\x7f", 10), "t\\tx\\x1b[31m\\x00\\x7f"},
      {"C1 next line and other text",
       "a\xC2\x85"
       "b\xC2\xA0" +
           euro,
       "a\\u0085b\xC2\xA0" + euro},
      {"exactly the bound", cap, cap},
      {"one byte over", cap + "b", cap + "\xE2\x80\xA6 (1 bytes cut)"},
      {"1 MiB", std::string(1 << 20, 'z'),
       std::string(kMaxLogMessageBytes, 'z') + "\xE2\x80\xA6 (" +
           std::to_string((1 << 20) - kMaxLogMessageBytes) + " bytes cut)"},
      {"a character is never split", std::string(kMaxLogMessageBytes - 1, 'a') + euro,
       std::string(kMaxLogMessageBytes - 1, 'a') + "\xE2\x80\xA6 (3 bytes cut)"},
      {"an escape is never split", std::string(kMaxLogMessageBytes - 1, 'a') + "\n",
       std::string(kMaxLogMessageBytes - 1, 'a') + "\xE2\x80\xA6 (1 bytes cut)"},
      {"1 MiB of line feeds", std::string(1 << 20, '\n'),
       [] {
         std::string s;
         for (std::size_t i = 0; i < kMaxLogMessageBytes / 2; ++i) s += "\\n";
         // Each feed becomes two output bytes, so only kMaxLogMessageBytes / 2 feeds fit; the cut
         // count is taken over input bytes, not output.
         return s + "\xE2\x80\xA6 (" + std::to_string((1 << 20) - kMaxLogMessageBytes / 2) +
                " bytes cut)";
       }()},
  };
  for (const Case& c : cases) EXPECT_EQ(one_log_line(c.message), c.line) << c.what;
}

// Separators that readers take for line breaks, and bytes that are not UTF-8: escaped, so that
// one message stays one line and the file stays UTF-8 for "get_logs" to read back.
TEST(LogLine, SeparatorsAndBytesThatAreNotUtf8Escaped) {
  struct Case {
    const char* what;
    std::string message;
    std::string line;
  };
  const Case cases[] = {
      {"line separator",
       "a\xE2\x80\xA8"
       "b",
       "a\\u2028b"},
      {"paragraph separator",
       "a\xE2\x80\xA9"
       "b",
       "a\\u2029b"},
      {"their neighbours stay", "\xE2\x80\xA7\xE2\x80\xAA", "\xE2\x80\xA7\xE2\x80\xAA"},
      {"0x85 alone",
       "a\x85"
       "b",
       "a\\x85b"},
      {"0x9B alone (C1 CSI as a byte)",
       "\x9B"
       "31m",
       "\\x9b31m"},
      {"0xFF", "x\xFFy", "x\\xffy"},
      {"0xC0 and 0xC1 start nothing", "\xC0\xC1", "\\xc0\\xc1"},
      {"overlong slash, two bytes", "\xC0\xAF", "\\xc0\\xaf"},
      {"overlong slash, three bytes", "\xE0\x80\xAF", "\\xe0\\x80\\xaf"},
      {"overlong slash, four bytes", "\xF0\x80\x80\xAF", "\\xf0\\x80\\x80\\xaf"},
      {"overlong line feed", "\xC0\x8A", "\\xc0\\x8a"},
      {"high surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
      {"low surrogate", "\xED\xBF\xBF", "\\xed\\xbf\\xbf"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"F5 and up", "\xF5\xFE", "\\xf5\\xfe"},
      {"cut short at the end", "ok\xE2\x82", "ok\\xe2\\x82"},
      {"cut short before text",
       "\xF0\x9F\x98"
       "a",
       "\\xf0\\x9f\\x98a"},
      {"a stray continuation byte", "\x80", "\\x80"},
      {"well-formed text stays", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\xED\x9F\xBF",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\xED\x9F\xBF"},
      {"the character U+0085 and the byte 0x85 differ", "\xC2\x85\x85", "\\u0085\\x85"},
      {"an escaped byte is never split", std::string(kMaxLogMessageBytes - 3, 'a') + "\xFF",
       std::string(kMaxLogMessageBytes - 3, 'a') + "\xE2\x80\xA6 (1 bytes cut)"},
  };
  // Every case is also appended to one file, to show the file stays valid UTF-8 and keeps exactly
  // one line per message.
  TempDir dir;
  LogSink sink;
  sink.set_path(dir / "pavrin.log");
  for (const Case& c : cases) {
    EXPECT_EQ(one_log_line(c.message), c.line) << c.what;
    append_log_line_at(sink, c.message, 0);
  }
  const std::string file = slurp(dir / "pavrin.log");
  EXPECT_TRUE(is_valid_utf8(file)) << file;
  EXPECT_EQ(file_lines(dir / "pavrin.log").size(), std::size(cases));
}

// A flood of long messages from one writer: the file keeps its earlier lines (the rotation
// happens by size), and the buffer's memory stays bounded by the line bound.
TEST(LogFile, LongMessagesKeepTheEarlierHistory) {
  TempDir dir;
  LogSink sink;
  sink.set_path(dir / "pavrin.log");
  for (int i = 0; i < 100; ++i) log_message(sink, "history " + std::to_string(i));
  const std::string huge(1 << 20, 'x');
  // Each huge message is cut to the message bound, so two of them stay far below the rotation
  // size.
  log_message(sink, "discord: Discord refused the status: " + huge);
  log_message(sink, "discord: connection to Discord lost: " + huge);
  EXPECT_FALSE(fs::exists(dir / "pavrin.old.log"));
  const auto lines = file_lines(dir / "pavrin.log");
  ASSERT_EQ(lines.size(), 102u);
  EXPECT_TRUE(lines[0].ends_with(" [app] history 0"));
  for (const std::string& line : {lines[100], lines[101]}) {
    // 64 bytes leave room for the stamp, the prefix and the cut marker.
    EXPECT_LT(line.size(), kMaxLogMessageBytes + 64);
    EXPECT_TRUE(line.ends_with(" bytes cut)")) << line.substr(0, 80);
  }
  EXPECT_EQ(sink.lines().size(), 102u);
}

TEST(LogFile, WritesOnlyIntoARegularFileAndNeverWaitsForAFifo) {
  TempDir dir;
  const fs::path log = dir / "pavrin.log";
  // A FIFO sits at the log path before the sink ever writes there.
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  LogSink sink;
  sink.set_path(log);
  // The call must return even though no reader has the FIFO open; the line still reaches the
  // buffer.
  EXPECT_TRUE(testing::returns_despite_fifo(log, [&] { log_message(sink, "starting"); }));
  EXPECT_EQ(sink.lines().size(), 1u);

  // Someone reads the FIFO: still nothing goes into it.
  UniqueFd reader(::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  log_message(sink, "more");
  char c = 0;
  EXPECT_LE(::read(reader.get(), &c, 1), 0);
  EXPECT_EQ(sink.lines().size(), 2u);
}

// A link planted in the log's place is removed and a file of the log's own takes its place:
// the file it names (or would name) is never written or made.
TEST(LogFile, ALinkInTheLogsPlaceIsReplacedAndItsTargetLeftAlone) {
  // The cases cover a link to an existing file and a dangling link whose target must not be
  // created.
  const struct {
    const char* what;
    bool target_exists;
  } cases[] = {{"a link to another file", true}, {"a link to nothing yet", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path target = dir / "bashrc";
    if (c.target_exists) std::ofstream(target) << "export A=1\n";
    const fs::path log = dir / "pavrin.log";
    fs::create_symlink(target, log);
    LogSink sink;
    sink.set_path(log);
    append_log_line_at(sink, "first", 0);
    append_log_line_at(sink, "second", 0);
    EXPECT_FALSE(fs::is_symlink(log));
    EXPECT_EQ(file_lines(log).size(), 2u);
    if (c.target_exists) {
      EXPECT_EQ(slurp(target), "export A=1\n");
    } else {
      // symlink_status checks the path itself, so nothing at the target name counts as a failure.
      EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
    }
  }
}

TEST(LogFile, AMissingDirectoryLeavesTheLineInTheBufferOnly) {
  TempDir dir;
  LogSink sink;
  sink.set_path(dir / "not-yet" / "pavrin.log");
  log_message(sink, "starting");
  EXPECT_EQ(sink.lines().size(), 1u);
  fs::create_directory(dir / "not-yet");
  log_message(sink, "data directory ready");
  // Only the second line is in the file; the line buffered while the directory was missing is not
  // replayed.
  EXPECT_EQ(file_lines(dir / "not-yet" / "pavrin.log").size(), 1u);
}

TEST(LogFile, RotatesOnlyAboveTheLimitAndReplacesTheOldCopy) {
  TempDir dir;
  const fs::path log = dir / "pavrin.log";
  const fs::path old = dir / "pavrin.old.log";
  {
    std::ofstream(old) << "an older copy\n";
    std::ofstream(log, std::ios::binary) << std::string(LogSink::kRotateAboveBytes, 'x');
  }
  LogSink sink;
  sink.set_path(log);

  // Exactly at the limit: appended, no rotation.
  append_log_line_at(sink, "at limit", 0);
  // That line is 30 bytes: a 20-byte stamp, " at limit" and the feed.
  const std::string at_limit_line = "1970-01-01 00:00:00Z at limit\n";
  // Size equal to kRotateAboveBytes does not rotate; the line is appended and the older copy is
  // untouched.
  EXPECT_EQ(fs::file_size(log), LogSink::kRotateAboveBytes + at_limit_line.size());
  EXPECT_EQ(slurp(old), "an older copy\n");

  // Now above: moved aside (replacing the older copy), a new file starts with the line.
  append_log_line_at(sink, "fresh", 0);
  EXPECT_EQ(slurp(log), "1970-01-01 00:00:00Z fresh\n");
  // The old copy now holds the limit plus 30 bytes, and the new file starts with the line that
  // triggered rotation.
  EXPECT_EQ(slurp(old), std::string(LogSink::kRotateAboveBytes, 'x') + at_limit_line);
}

TEST(LogFile, OneAboveTheLimitRotates) {
  TempDir dir;
  const fs::path log = dir / "pavrin.log";
  std::ofstream(log, std::ios::binary) << std::string(LogSink::kRotateAboveBytes + 1, 'y');
  LogSink sink;
  sink.set_path(log);
  append_log_line_at(sink, "next", 0);
  EXPECT_EQ(slurp(log), "1970-01-01 00:00:00Z next\n");
  EXPECT_EQ(fs::file_size(dir / "pavrin.old.log"), LogSink::kRotateAboveBytes + 1);
}

TEST(LogConcurrency, ManyThreadsLoseNoLineAndSplitNone) {
  TempDir dir;
  LogSink sink;
  sink.set_path(dir / "pavrin.log");
  constexpr int kThreads = 8;
  constexpr int kPerThread = 500;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kPerThread; ++i) {
        // Each message is unique by thread and index, and it ends in 40 to 89 copies of that
        // thread's letter.
        log_owned_message(sink, "t" + std::to_string(t) + " n" + std::to_string(i) + " " +
                                    std::string(40 + (i % 50), 'a' + t));
      }
    });
  }
  for (auto& th : threads) th.join();

  const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\dZ \[app\] t(\d) n(\d+) ([a-h])+)");
  std::set<std::string> seen;
  for (const auto& l : file_lines(dir / "pavrin.log")) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    const int t = std::stoi(m[1]);
    // A torn or interleaved line would end in another thread's letter or fail the regex.
    EXPECT_EQ(l.back(), 'a' + t) << l;
    // Each (thread, index) pair is inserted once, so a duplicated line fails here, and the count
    // below catches any lost line.
    EXPECT_TRUE(seen.insert(m[1].str() + ":" + m[2].str()).second) << l;
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));

  const auto buffered = sink.lines();
  // After 4000 lines the buffer is full at kMaxLines, and every line it holds is whole.
  EXPECT_EQ(buffered.size(), LogSink::kMaxLines);
  for (const auto& l : buffered) EXPECT_TRUE(std::regex_match(l, line)) << l;
}

// All 16 writers see a file 10 bytes over the limit. If it rotated twice, the short new file would
// replace the old copy, so the old copy must still equal the original. The new file must hold all
// 16 lines.
TEST(LogConcurrency, WritersThatAllSeeAFullFileRotateOnce) {
  TempDir dir;
  const fs::path log = dir / "pavrin.log";
  const std::string full(LogSink::kRotateAboveBytes + 10, 'z');
  constexpr int kThreads = 16;
  // Ten rounds repeat the race, each starting with a fresh full file and a fresh sink.
  for (int round = 0; round < 10; ++round) {
    std::ofstream(log, std::ios::binary | std::ios::trunc) << full;
    LogSink sink;
    sink.set_path(log);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        append_log_line_at(sink, "w" + std::to_string(t), 0);
      });
    }
    for (auto& th : threads) th.join();
    ASSERT_EQ(slurp(dir / "pavrin.old.log"), full) << "round " << round;
    ASSERT_EQ(file_lines(log).size(), static_cast<std::size_t>(kThreads)) << "round " << round;
  }
}

}  // namespace
}  // namespace pavrin
