#pragma once
// Reads the protocol's request lines from a blocking connection through an 8 KiB buffer.

#include <array>
#include <cstddef>
#include <optional>
#include <string>

namespace pavrin::helper {

inline constexpr std::size_t kMaxRequestLine = 131072;  // bytes, line feed included

class RequestLineReader {
 public:
  explicit RequestLineReader(int fd) : fd_(fd) {}

  // The next line, line feed included when it has one (a last line may end with the end of
  // the stream instead). None ends the connection: a read failure, the end of the stream
  // before a new line, bytes that are not UTF-8, or a line longer than the limit.
  [[nodiscard]] std::optional<std::string> read_request_line();

 private:
  int fd_;
  std::array<char, 8192> buf_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace pavrin::helper
