#include <fcntl.h>
#include <mach-o/dyld.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "pavrin/os_error.h"
#include "platform/platform.h"

namespace pavrin::helper::platform {

std::optional<uid_t> peer_effective_uid(int fd) {
  uid_t uid = 0;
  gid_t gid = 0;
  if (getpeereid(fd, &uid, &gid) != 0) return std::nullopt;
  return uid;
}

bool set_no_sigpipe(int fd) {
  int on = 1;
  return setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) == 0;
}

ssize_t send_no_sigpipe(int fd, const void* data, std::size_t size) {
  return send(fd, data, size, 0);  // SO_NOSIGPIPE is set on the socket
}

int full_sync(int fd) {
  return fcntl(fd, F_FULLFSYNC);
}

Result<std::string> running_executable_path() {
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return unexpected(os_error_text(ENAMETOOLONG));
  return std::string(buf.data());
}

}  // namespace pavrin::helper::platform
