#pragma once
// The application log: stamped lines appended to "pavrin.log" (rotated past 512 KiB) and
// the newest 400 lines kept in memory for "get_logs".

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pavrin {

class LogSink {
 public:
  static constexpr std::size_t kMaxLines = 400;
  static constexpr std::uintmax_t kRotateAboveBytes = 524288;

  // The file path is set at most once; a later call keeps the first value.
  void set_path(std::filesystem::path path);
  [[nodiscard]] std::optional<std::filesystem::path> path() const;

  // The buffered lines, oldest first.
  [[nodiscard]] std::vector<std::string> lines() const;

  // Used by append_log_line: the file step (rotation, then the line with its line feed
  // appended in one write; nothing when the path is unset) and the buffer step.
  void write_file_line(std::string_view line_and_lf);
  void push_line(std::string line);

 private:
  // The path is written once and then only read, so readers take no lock.
  std::once_flag path_once_;
  std::atomic<bool> path_set_{false};
  std::filesystem::path path_;
  // Held only around the size check and the rename, so that two writers that both see a
  // full file do not rotate twice (the second rename would drop the older copy).
  std::mutex rotate_mutex_;
  mutable std::mutex lines_mutex_;
  std::deque<std::string> lines_;
};

using LogSinkPtr = std::shared_ptr<LogSink>;

// Messages carry texts from outside (peers, child programs, files); one message is one line of
// a bounded size, so that no text can forge a line or push the history out on its own.
inline constexpr std::size_t kMaxLogMessageBytes = 4096;

// The message as one line of UTF-8: line breaks and other control characters (C0, DEL, C1,
// the line and paragraph separators) escaped ("\n", "\r", "\t", "\xNN", "\u0085", "\u2028"),
// each byte that starts no well-formed character written as "\xNN", cut at a character
// boundary once the escaped text would pass kMaxLogMessageBytes, and then marked
// "… (N bytes cut)" with N the message bytes left out.
[[nodiscard]] std::string one_log_line(std::string_view message);

// "YYYY-MM-DD HH:MM:SSZ" for Unix seconds (negative counts as 0).
[[nodiscard]] std::string format_log_stamp(std::int64_t unix_seconds);

// Stamps the message (as one_log_line gives it), appends it to the file (when the path is set) and
// to the buffer. Never fails toward the caller; callable from any thread.
void append_log_line(LogSink& sink, std::string message);
// Same with an explicit clock reading, for tests.
void append_log_line_at(LogSink& sink, std::string message, std::int64_t unix_seconds);

// The application's own lines: "[app] " + text.
void log_message(LogSink& sink, std::string_view text);
void log_owned_message(LogSink& sink, std::string text);

}  // namespace pavrin
