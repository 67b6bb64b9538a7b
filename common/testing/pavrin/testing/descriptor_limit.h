// This process may hold only so many open descriptors while it lives (a macOS application's
// soft limit is 256): opens past it fail with EMFILE. The hard limit stays.
#pragma once

#include <sys/resource.h>

namespace pavrin::testing {

class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    const rlimit lower{soft, old_.rlim_max};
    set_ = ::setrlimit(RLIMIT_NOFILE, &lower) == 0;
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

  [[nodiscard]] bool set() const { return set_; }

 private:
  rlimit old_{};
  bool set_ = false;
};

}  // namespace pavrin::testing
