// Prints how long the Info.plist shape check takes on inputs at the 8 MiB size cap that cost
// a reader the square of their length when it searches the rest of the file per token.
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "pavrin/plist_bounds.h"

namespace {

std::string fill_to(std::string head, std::string_view part, std::string_view tail) {
  constexpr std::size_t kCap = 8 * 1024 * 1024;
  while (head.size() + part.size() + tail.size() <= kCap) head += part;
  return head + std::string(tail);
}

}  // namespace

int main() {
  const std::string head = "<plist><dict><key>CFBundleExecutable</key><string>x</string>";
  const std::pair<const char*, std::string> inputs[] = {
      {"<!> after the head", fill_to(head, "<!>", "")},
      {"unclosed comments", fill_to(head + "<key>k</key><array>", "<!--", "")},
      {"instructions with quotes", fill_to(head + "<key>k</key><array>", "<?\"", "")},
      {"character references", fill_to(head + "<key>k</key><string>", "&amp;", "</string>")},
      {"short strings", fill_to(head + "<key>k</key><array>", "<string>a</string>", "")},
      {"nested arrays", fill_to(head + "<key>k</key>", "<array>", "")},
  };
  for (const auto& [name, bytes] : inputs) {
    const auto start = std::chrono::steady_clock::now();
    const bool passes = pavrin::plist_within_bounds(bytes);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    std::printf("%-26s %8zu bytes  %-7s %9.2f ms\n", name, bytes.size(),
                passes ? "passes" : "refused", took.count());
  }
  return 0;
}
