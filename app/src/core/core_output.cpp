#include "core/core_output.h"

#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <optional>

#include "pavrin/utf8.h"

namespace pavrin {
namespace {

constexpr std::size_t kReadBuffer = 8192;
// A core's last line goes into a message of the application's own: a few hundred bytes do.
constexpr std::size_t kNotedLineLimit = 300;

bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The length of `bytes` without a last character that is not complete yet.
std::size_t complete_prefix(std::string_view bytes) {
  const std::size_t size = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
    const auto lead = static_cast<unsigned char>(bytes[size - back]);
    if (is_continuation(static_cast<char>(lead))) continue;
    const std::size_t width = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return width > back ? size - back : size;
  }
  return size;
}

// Checks a line for UTF-8 piece by piece, holding only the bytes of a character that the
// end of a piece cut.
class Utf8Check {
 public:
  void add(std::string_view bytes) {
    if (!valid_) return;
    held_.append(bytes);
    const std::size_t end = complete_prefix(held_);
    valid_ = is_valid_utf8(std::string_view(held_).substr(0, end));
    held_.erase(0, end);
  }
  [[nodiscard]] bool valid_at_end() const { return valid_ && held_.empty(); }

 private:
  std::string held_;
  bool valid_ = true;
};

// One line as its pieces arrive: its first bytes kept, all of it checked.
class LineBuilder {
 public:
  void add(std::string_view piece) {
    check_.add(piece);
    // One byte more than the limit, for a "\r" that the line feed may yet remove.
    const std::size_t room = kCoreLineLimit + 1 - kept_.size();
    if (piece.size() > room) dropped_ = true;
    kept_.append(piece.substr(0, room));
  }

  // The message text of the finished line, or none when it is not UTF-8.
  std::optional<std::string> finish(bool ended_by_line_feed) {
    std::optional<std::string> text;
    if (check_.valid_at_end()) {
      if (ended_by_line_feed && !dropped_ && !kept_.empty() && kept_.back() == '\r') {
        kept_.pop_back();
      }
      if (dropped_ || kept_.size() > kCoreLineLimit) {
        kept_.resize(complete_prefix(std::string_view(kept_).substr(0, kCoreLineLimit)));
        kept_.append(kCoreLineCutMark);
      }
      text = std::move(kept_);
    }
    *this = LineBuilder();
    return text;
  }

  [[nodiscard]] bool empty() const { return kept_.empty() && !dropped_; }

 private:
  std::string kept_;
  bool dropped_ = false;
  Utf8Check check_;
};

void log_line(LogSink& sink, const std::string& prefix, std::string_view line) {
  std::string message;
  message.reserve(prefix.size() + line.size() + 3);
  message.append("[").append(prefix).append("] ").append(line);
  append_log_line(sink, std::move(message));
}

// Reads what comes next; 0 at the end of the pipe or when it can no longer be read.
std::size_t read_some(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;
    pollfd p{fd, POLLIN, 0};
    (void)::poll(&p, 1, -1);
  }
}

void pump_lines(const UniqueFd& pipe, const std::string& prefix, LogSink& sink,
                CoreOutputWatch* watch) {
  auto take = [&](const std::string& text) {
    if (watch != nullptr) {
      if (says_address_in_use(text)) watch->address_in_use = true;
      watch->note_line(text);
    }
    log_line(sink, prefix, text);
  };
  char buffer[kReadBuffer];
  LineBuilder line;
  bool logging = true;
  for (;;) {
    const std::size_t n = read_some(pipe.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (!logging) continue;  // read on, so the core never writes into a closed pipe
    std::string_view rest(buffer, n);
    for (auto lf = rest.find('\n'); logging && lf != std::string_view::npos; lf = rest.find('\n')) {
      line.add(rest.substr(0, lf));
      rest.remove_prefix(lf + 1);
      auto text = line.finish(true);
      if (text) {
        take(*text);
      } else {
        logging = false;
      }
    }
    if (logging) line.add(rest);
  }
  // A last line without a line feed goes in unchanged.
  if (logging && !line.empty()) {
    if (auto text = line.finish(false)) take(*text);
  }
}

}  // namespace

void CoreOutputWatch::note_line(std::string_view line) {
  const std::lock_guard lock(mutex_);
  last_line_ = line.substr(0, complete_prefix(line.substr(0, kNotedLineLimit)));
}

std::string CoreOutputWatch::last_line() const {
  const std::lock_guard lock(mutex_);
  return last_line_;
}

bool says_address_in_use(std::string_view line) {
  constexpr std::string_view kWords = "address already in use";
  for (std::size_t at = 0; at + kWords.size() <= line.size(); ++at) {
    bool same = true;
    for (std::size_t i = 0; same && i < kWords.size(); ++i) {
      same = std::tolower(static_cast<unsigned char>(line[at + i])) == kWords[i];
    }
    if (same) return true;
  }
  return false;
}

void pump_output_to_log(UniqueFd pipe, std::string prefix, LogSinkPtr sink,
                        std::shared_ptr<CoreOutputWatch> watch) {
  pump_lines(pipe, prefix, *sink, watch.get());
  if (watch) ++watch->pipes_ended;
}

}  // namespace pavrin
