#pragma once
// A core's standard output and error copied into the application log, one message per line.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pavrin/unique_fd.h"
#include "store/log.h"

namespace pavrin {

// Longer lines are logged cut to this many bytes (at a character boundary) and marked, so a
// core that never ends a line cannot make a reader hold more.
inline constexpr std::size_t kCoreLineLimit = 64 * 1024;
inline constexpr std::string_view kCoreLineCutMark = " [truncated]";

// What the starter of a core learns from its output besides the log: whether the core said
// that an address it was to listen on is taken, and how many of its two pipes have ended (a
// core that has exited has then said all it will).
struct CoreOutputWatch {
  std::atomic<bool> address_in_use{false};
  std::atomic<int> pipes_ended{0};

  // The last line either pipe gave, cut short: what a core that ended said last.
  void note_line(std::string_view line);
  [[nodiscard]] std::string last_line() const;

 private:
  mutable std::mutex mutex_;
  std::string last_line_;
};

// The core's own words for a port that another program holds.
[[nodiscard]] bool says_address_in_use(std::string_view line);

// Copies one output pipe of a core into the log, a line at a time as "[prefix] line", until
// the pipe ends, and tells `watch` (when given) what it saw. After a read error or a line
// that is not valid UTF-8 nothing more is logged, but the pipe is still read to its end: the
// core must never write into a closed pipe, which would end it.
void pump_output_to_log(UniqueFd pipe, std::string prefix, LogSinkPtr sink,
                        std::shared_ptr<CoreOutputWatch> watch = nullptr);

}  // namespace pavrin
