#include "core/descriptor_limit.h"

#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace pavrin {
namespace {

// More gains nothing here, and a few programs walk every possible descriptor at their start:
// a child inherits the limit.
constexpr rlim_t kWanted = 10240;  // macOS's OPEN_MAX, the most setrlimit takes there

// The descriptors open now, the listing's own included once it is subtracted; none when the
// listing cannot be read.
std::size_t open_descriptors() {
  std::error_code ec;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator it("/dev/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++count;
  }
  if (ec || count == 0) return 0;
  return count - 1;  // the listing's own
}

}  // namespace

std::size_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  const rlim_t wanted = std::min(limit.rlim_max, kWanted);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    const rlimit raised{wanted, limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit.rlim_cur = wanted;
  }
  return descriptor_limit();
}

std::size_t descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur == RLIM_INFINITY) return static_cast<std::size_t>(kWanted);
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t descriptors_left() {
  const std::size_t limit = descriptor_limit();
  const std::size_t open = open_descriptors();
  if (limit == 0 || open == 0 || open >= limit) return 0;
  return limit - open;
}

}  // namespace pavrin
