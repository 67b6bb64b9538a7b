#include "request_line.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pavrin/utf8.h"

namespace pavrin::helper {

std::optional<std::string> RequestLineReader::read_request_line() {
  std::string line;
  for (;;) {
    if (begin_ == end_) {
      ssize_t n;
      do {
        n = ::read(fd_, buf_.data(), buf_.size());
      } while (n < 0 && errno == EINTR);
      if (n < 0) return std::nullopt;
      if (n == 0) {
        if (line.empty()) return std::nullopt;
        break;
      }
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const char* start = buf_.data() + begin_;
    const auto* lf = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
    const std::size_t take = lf ? static_cast<std::size_t>(lf - start) + 1 : end_ - begin_;
    line.append(start, take);
    begin_ += take;
    if (line.size() > kMaxRequestLine) return std::nullopt;
    if (lf) break;
  }
  if (!is_valid_utf8(line)) return std::nullopt;
  return line;
}

}  // namespace pavrin::helper
