// The daemon as the tests run it: serve_helper for a socket and a helper folder of the test's
// own, started anew by TestDaemon (a forked copy of a test with threads could hang in the
// allocator on a lock another thread held at the fork).
//
//   pavrin_helper_test_daemon UID GID SOCKET_PATH HELPER_DIR [SPARE_DESCRIPTORS]

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "daemon.h"

namespace {

constexpr int kHeldDescriptors = 12;

// Lowers the descriptor limit so that about `spare` more descriptors can be opened (new ones
// take the lowest free numbers, below the limit).
void limit_descriptors(int spare) {
  std::vector<int> open;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    open.push_back(std::atoi(entry.path().filename().c_str()));
  }
  std::sort(open.begin(), open.end());
  int limit = 0;
  int available = 0;
  for (int fd : open) {
    if (available + (fd - limit) >= spare) break;
    available += fd - limit;
    limit = fd + 1;
  }
  limit += spare - available;
  const rlimit rl{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: %s UID GID SOCKET_PATH HELPER_DIR [SPARE_DESCRIPTORS]\n", argv[0]);
    return 2;
  }
  const pavrin::helper::DaemonConfig config{static_cast<uid_t>(std::atol(argv[1])),
                                            static_cast<gid_t>(std::atol(argv[2])), argv[3],
                                            argv[4]};
  if (argc == 6) {
    // The forked daemon started with the test's dozen descriptors, and the limit counted from
    // there; the stand-ins that are shell scripts need room above 10, where the shell moves
    // its own descriptors. Hold the low numbers as the test did.
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (int fd = null; fd >= 0 && fd < kHeldDescriptors;) {
      fd = ::fcntl(null, F_DUPFD_CLOEXEC, fd + 1);
    }
    limit_descriptors(std::atoi(argv[5]));
  }
  const pavrin::Status served = pavrin::helper::serve_helper(config);
  if (!served) {
    std::fprintf(stderr, "%s\n", served.error().c_str());
    _exit(1);
  }
  // As the forked daemon did: connection threads may still be ending.
  _exit(0);
}
