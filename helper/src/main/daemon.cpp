#include "daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>

#include "client_session.h"
#include "helper_state.h"
#include "pavrin/executable_path.h"
#include "pavrin/os_error.h"
#include "platform/platform.h"

namespace pavrin::helper {
namespace {

std::atomic<bool> stop_requested{false};

constexpr int kAcceptPollMs = 100;
constexpr std::size_t kConnectionStack = 2 * 1024 * 1024;

using ConnectionCount = std::shared_ptr<std::atomic<int>>;

struct ClientThreadArgs {
  UniqueFd connection;
  uid_t served_uid;
  std::string helper_dir;
  HelperStateHandle state;
  ConnectionCount open_connections;
};

void* client_thread(void* raw) {
  std::unique_ptr<ClientThreadArgs> args(static_cast<ClientThreadArgs*>(raw));
  try {
    handle_client(std::move(args->connection), args->served_uid, args->helper_dir, *args->state);
  } catch (...) {
    // Out of memory while serving: this connection ends, the daemon goes on.
  }
  args->open_connections->fetch_sub(1);
  return nullptr;
}

bool set_cloexec(int fd) {
  int flags = fcntl(fd, F_GETFD);
  return flags >= 0 && fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

bool set_nonblocking(int fd, bool on) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(fd, F_SETFL, flags) == 0;
}

// Starts the connection's thread; false when no thread could be made.
bool start_client_thread(std::unique_ptr<ClientThreadArgs> args) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kConnectionStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, client_thread, args.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  (void)args.release();  // the thread owns it now
  return true;
}

// Waits up to one poll interval for a connection; interrupted waits just return early.
void wait_for_connection(int listener) {
  pollfd p{listener, POLLIN, 0};
  (void)poll(&p, 1, kAcceptPollMs);
}

enum class AcceptFailure { retry, no_client_yet, out_of_resources, fatal };

AcceptFailure classify_accept_error(int error) {
  switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
      return AcceptFailure::retry;  // this one connection is gone; the next may come at once
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return AcceptFailure::no_client_yet;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptFailure::out_of_resources;
    default:
      return AcceptFailure::fatal;
  }
}

// The next connection, or the error that ends the daemon.
Result<UniqueFd> accept_next(int listener) {
  while (!stop_requested.load(std::memory_order_acquire)) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd >= 0) return UniqueFd(fd);
    const int error = errno;
    switch (classify_accept_error(error)) {
      case AcceptFailure::retry:
        break;
      case AcceptFailure::no_client_yet:
        wait_for_connection(listener);
        break;
      case AcceptFailure::out_of_resources:
        // The listener stays readable, so sleep instead: closing connections frees room, and
        // a stop signal cuts the sleep short.
        (void)poll(nullptr, 0, kAcceptPollMs);
        break;
      case AcceptFailure::fatal:
        return unexpected(os_error_text(error));
    }
  }
  return UniqueFd();
}

Status accept_connections(UniqueFd listener, const DaemonConfig& config) {
  HelperStateHandle state = make_helper_state();
  auto open_connections = std::make_shared<std::atomic<int>>(0);
  Status result;
  for (;;) {
    auto connection = accept_next(listener.get());
    if (!connection) {
      result = unexpected(connection.error());
      break;
    }
    if (!connection->valid()) break;  // stop requested
    if (!set_cloexec(connection->get())) {
      result = unexpected(os_error_text(errno));
      break;
    }
    if (platform::set_no_sigpipe(connection->get()) != 0) continue;
    if (open_connections->load() > kMaxConnections - 1) continue;  // closed without a reply
    if (!set_nonblocking(connection->get(), false)) continue;

    open_connections->fetch_add(1);
    auto args = std::make_unique<ClientThreadArgs>(ClientThreadArgs{
        std::move(*connection), config.uid, config.helper_dir, state, open_connections});
    if (!start_client_thread(std::move(args))) open_connections->fetch_sub(1);
  }
  // A stop and a failure end alike: no tunnel and no socket file outlive the daemon.
  {
    std::lock_guard lock(state->mutex);
    stop_child(state->state);
    state->closed = true;  // a start still under way must not outlive the daemon
  }
  ::unlink(config.socket_path.c_str());
  listener.reset();
  return result;
}

}  // namespace

std::string helper_socket_path(uid_t uid) {
  return "/var/run/net.pavrin.macos." + std::to_string(uid) + ".sock";
}

Status own_socket_file(const std::string& path, uid_t uid, gid_t gid) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return unexpected(os_error_text(errno));
  if (!S_ISSOCK(st.st_mode)) return unexpected(os_error_text(ENOTSOCK));
  int rc;
  do {
    rc = ::fchmodat(AT_FDCWD, path.c_str(), 0600, AT_SYMLINK_NOFOLLOW);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return unexpected(os_error_text(errno));
  if (::lchown(path.c_str(), uid, gid) != 0) return unexpected("socket ownership");
  return {};
}

Result<UniqueFd> bind_helper_socket(const std::string& path, uid_t uid, gid_t gid) {
  ::unlink(path.c_str());

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  if (!fd.valid()) return unexpected(os_error_text(errno));
  if (!set_cloexec(fd.get())) return unexpected(os_error_text(errno));
  if (int error = platform::set_no_sigpipe(fd.get()); error != 0) {
    return unexpected(os_error_text(error));
  }

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return unexpected(os_error_text(ENAMETOOLONG));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // The file is born 0600, so nobody else can connect before it gets its owner.
  const mode_t old_mask = ::umask(0177);
  const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int bind_error = errno;
  ::umask(old_mask);
  if (bound != 0) return unexpected(os_error_text(bind_error));
  if (::listen(fd.get(), SOMAXCONN) != 0) return unexpected(os_error_text(errno));
  if (Status owned = own_socket_file(path, uid, gid); !owned) return unexpected(owned.error());
  return fd;
}

void on_stop_signal(int) {
  stop_requested.store(true, std::memory_order_release);
}

Status serve_helper(const DaemonConfig& config) {
  // A client that goes away must never end the root daemon (and leave its tunnel running):
  // a write to it fails with EPIPE whichever thread the system would signal.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);

  // Before the socket appears: a stop asked for as soon as clients can see the daemon ends it
  // through the same path as any other.
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  auto listener = bind_helper_socket(config.socket_path, config.uid, config.gid);
  if (!listener) return unexpected(listener.error());

  if (!set_nonblocking(listener->get(), true)) return unexpected(os_error_text(errno));
  return accept_connections(std::move(*listener), config);
}

Status run_daemon(uid_t uid, gid_t gid) {
  if (uid < kMinServedUid || ::geteuid() != 0) {
    return unexpected("daemon requires root and an ordinary user uid");
  }
  auto exe = running_executable_path();
  if (!exe) return unexpected(exe.error());
  DaemonConfig config{uid, gid, helper_socket_path(uid), exe->parent_path().string()};
  return serve_helper(config);
}

}  // namespace pavrin::helper
