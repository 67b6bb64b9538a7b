#pragma once
// The few POSIX calls whose form differs between macOS and this build; one source file per
// platform implements them.

#include <spawn.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

#include "pavrin/result.h"

namespace pavrin::helper::platform {

// The effective user id of the process at the other end of a Unix stream socket.
[[nodiscard]] std::optional<uid_t> peer_effective_uid(int fd);

// Makes writes to a connection whose peer has gone fail with EPIPE instead of raising
// SIGPIPE (a socket option where the platform has one; connections accepted from the
// socket inherit it).
[[nodiscard]] bool set_no_sigpipe(int fd);

// One send(2) that never raises SIGPIPE.
[[nodiscard]] ssize_t send_no_sigpipe(int fd, const void* data, std::size_t size);

// Flushes a file's data to the device.
[[nodiscard]] int full_sync(int fd);

// The path of the running executable.
[[nodiscard]] Result<std::string> running_executable_path();

}  // namespace pavrin::helper::platform
