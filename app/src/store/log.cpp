#include "store/log.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>

#include "pavrin/fd_io.h"
#include "pavrin/unique_fd.h"
#include "pavrin/utf8.h"

namespace pavrin {
namespace {

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 (non-negative) to a proleptic Gregorian date; eras of 146097 days
// start on 1 March of year 0, so the leap day is the last day of the shifted year.
CivilDate civil_from_days(std::int64_t days) {
  days += 719468;
  const std::int64_t era = days / 146097;
  const std::int64_t doe = days - era * 146097;                                    // [0, 146096]
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const std::int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11]
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

bool stat_size_above(const std::filesystem::path& p, std::uintmax_t limit) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  return static_cast<std::uintmax_t>(st.st_size) > limit;
}

int open_log(const std::filesystem::path& p) {
  return ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW,
                0666);
}

bool is_regular_file(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// A control character, or a byte that starts no well-formed character (the file stays UTF-8: a
// reader that meets a stray byte takes the whole file for binary), written as its value.
std::string_view escaped_byte(char byte, char (&buffer)[8]) {
  std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned char>(byte));
  return buffer;
}

// How one character of the message is written; `character` is a well-formed UTF-8 sequence.
std::string_view escaped(std::string_view character, char (&buffer)[8]) {
  const auto c = static_cast<unsigned char>(character[0]);
  if (character.size() == 1) {
    if (c == '\n') return "\\n";
    if (c == '\r') return "\\r";
    if (c == '\t') return "\\t";
    if (c < 0x20 || c == 0x7F) return escaped_byte(character[0], buffer);
  } else if (character.size() == 2 && c == 0xC2 &&
             static_cast<unsigned char>(character[1]) < 0xA0) {
    // C1 controls, U+0080 to U+009F (U+0085 is a line break to some readers).
    std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned char>(character[1]));
    return buffer;
  } else if (character == "\xE2\x80\xA8") {
    return "\\u2028";  // line separator
  } else if (character == "\xE2\x80\xA9") {
    return "\\u2029";  // paragraph separator
  }
  return character;
}

}  // namespace

std::string one_log_line(std::string_view message) {
  std::string out;
  out.reserve(std::min(message.size(), kMaxLogMessageBytes) + 32);
  std::size_t at = 0;
  char buffer[8];
  while (at < message.size()) {
    const std::size_t width = utf8_sequence_width(message, at);
    const std::string_view piece =
        width == 0 ? escaped_byte(message[at], buffer) : escaped(message.substr(at, width), buffer);
    if (out.size() + piece.size() > kMaxLogMessageBytes) break;
    out += piece;
    at += std::max<std::size_t>(width, 1);
  }
  if (at < message.size()) {
    out += "\xE2\x80\xA6 (" + std::to_string(message.size() - at) + " bytes cut)";
  }
  return out;
}

void LogSink::set_path(std::filesystem::path path) {
  std::call_once(path_once_, [&] {
    path_ = std::move(path);
    path_set_.store(true, std::memory_order_release);
  });
}

std::optional<std::filesystem::path> LogSink::path() const {
  if (!path_set_.load(std::memory_order_acquire)) return std::nullopt;
  return path_;
}

std::vector<std::string> LogSink::lines() const {
  std::lock_guard lock(lines_mutex_);
  return {lines_.begin(), lines_.end()};
}

void LogSink::write_file_line(std::string_view line_and_lf) {
  if (!path_set_.load(std::memory_order_acquire)) return;
  const std::filesystem::path& p = path_;

  if (stat_size_above(p, kRotateAboveBytes)) {
    std::lock_guard lock(rotate_mutex_);
    // Another writer may have rotated since the first look.
    if (stat_size_above(p, kRotateAboveBytes)) {
      std::filesystem::path old = p;
      old.replace_extension("old.log");
      (void)::rename(p.c_str(), old.c_str());
    }
  }

  // Without blocking, and into a regular file only: a FIFO in the log's place must not hold
  // the writer (the main thread at start) until someone reads it.
  UniqueFd fd(open_log(p));
  if (!fd && errno == ELOOP) {
    // A link in the log's place would send the lines into whatever file it names: the link
    // goes (never what it points at) and a file of our own takes its place. Under the lock,
    // so that a writer that met the link too does not remove the new file.
    std::lock_guard lock(rotate_mutex_);
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) (void)::unlink(p.c_str());
    fd.reset(open_log(p));
  }
  if (!fd || !is_regular_file(fd.get())) return;
  // Line and line feed go out in one call, so concurrent appends never split a line.
  (void)write_all(fd.get(), line_and_lf);
}

void LogSink::push_line(std::string line) {
  std::lock_guard lock(lines_mutex_);
  if (lines_.size() >= kMaxLines) lines_.pop_front();
  lines_.push_back(std::move(line));
}

std::string format_log_stamp(std::int64_t unix_seconds) {
  if (unix_seconds < 0) unix_seconds = 0;
  const std::int64_t days = unix_seconds / 86400;
  const std::int64_t sod = unix_seconds % 86400;
  const CivilDate d = civil_from_days(days);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04" PRId64 "-%02u-%02u %02d:%02d:%02dZ", d.year, d.month, d.day,
                static_cast<int>(sod / 3600), static_cast<int>(sod / 60 % 60),
                static_cast<int>(sod % 60));
  return buf;
}

void append_log_line_at(LogSink& sink, std::string message, std::int64_t unix_seconds) {
  std::string line = format_log_stamp(unix_seconds);
  line += ' ';
  line += one_log_line(message);
  line += '\n';
  sink.write_file_line(line);
  line.pop_back();
  sink.push_line(std::move(line));
}

void append_log_line(LogSink& sink, std::string message) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  append_log_line_at(sink, std::move(message),
                     std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

void log_message(LogSink& sink, std::string_view text) {
  std::string message = "[app] ";
  message += text;
  append_log_line(sink, std::move(message));
}

void log_owned_message(LogSink& sink, std::string text) {
  log_message(sink, text);
}

}  // namespace pavrin
