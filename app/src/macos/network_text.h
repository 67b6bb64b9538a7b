#pragma once
// Text helpers of the system-proxy module.

#include <string>
#include <string_view>
#include <vector>

namespace pavrin {

// Lines of a program's output: a line ends at a line feed (a carriage return right before
// it is dropped), a last line without one counts, an empty text has none. Lines are not
// trimmed.
template <class F>
void for_each_line(std::string_view text, F&& on_line) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end == std::string_view::npos) {
      text = {};
    } else {
      text.remove_prefix(end + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    on_line(line);
  }
}

inline std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// The two host names the local proxy is known by.
inline bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost";
}

}  // namespace pavrin
