// Files of this process cannot grow past a few bytes while it lives: a write stops part-way
// with EFBIG, as it stops with ENOSPC on a full disk, with no mount or root needed.
#pragma once

#include <sys/resource.h>

#include <csignal>

namespace pavrin::testing {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // Past the limit the kernel raises SIGXFSZ, which would end the test; ignored, the write
    // returns the error instead.
    old_action_ = std::signal(SIGXFSZ, SIG_IGN);
    const rlimit lower{bytes, old_.rlim_max};
    set_ = ::setrlimit(RLIMIT_FSIZE, &lower) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_action_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  [[nodiscard]] bool set() const { return set_; }

 private:
  rlimit old_{};
  void (*old_action_)(int) = SIG_DFL;
  bool set_ = false;
};

}  // namespace pavrin::testing
