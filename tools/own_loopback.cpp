// Runs a test program in a network namespace of its own, with its loopback interface up.
// Tests run side by side and pick free loopback ports: in a shared namespace, a port one test
// let go of (before its core bound it) could be taken by another test meanwhile. Where no
// namespace can be made (not root), the program runs as it is. Linux only.

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (up) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    up = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  const int failure = errno;
  ::close(fd);
  errno = failure;
  return up;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: pavrin-own-loopback PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  if (::unshare(CLONE_NEWNET) == 0) {
    // A namespace without loopback would fail the test for a reason of ours.
    if (!loopback_up()) {
      std::perror("pavrin-own-loopback: loopback up");
      return 1;
    }
    // Tests may then change what belongs to the namespace alone (its port range).
    ::setenv("PAVRIN_OWN_NETWORK_NAMESPACE", "1", 1);
  } else if (errno != EPERM) {
    // Some other limit (no namespaces in this kernel, too many of them): run as it is.
    std::perror("pavrin-own-loopback: unshare, running in the shared namespace");
  }
  ::execv(argv[1], argv + 1);
  std::fprintf(stderr, "pavrin-own-loopback: %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
