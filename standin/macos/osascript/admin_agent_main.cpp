// The administrator's consent, standing in for macOS's authorization prompt: a root process
// that the test starts and that runs the osascript stand-in's administrator scripts as root,
// each in a private Mac view of this machine (mac_view.h).
//
//   pavrin-standin-admin-agent SOCKET MAC_FOLDER SYSTEM_ROOT UID...
//
// SOCKET is where the osascript stand-in finds it ($PAVRIN_STANDIN_STATE/osascript/agent.sock);
// only root and the listed user ids are served. A request is one JSON line {"applescript"}; the
// reply {"status","out","err"} is the script's exit status and output. It runs until SIGTERM
// and, as the nearest child reaper, collects the launch daemons' supervisors that end.
//
// Knob in $PAVRIN_STANDIN_STATE/osascript/ (optional):
//   before-script  a command line that /bin/sh runs as the asking user (its uid and gid) while
//                  the prompt is up, before the script; the script waits for it to end. Tests
//                  use it for what another process of the same user does meanwhile.
//
//   pavrin-standin-admin-agent --run-in-view MAC_FOLDER SYSTEM_ROOT SCRIPT
// is the agent's own child: it enters the view and becomes /bin/sh running SCRIPT as root.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "applescript_form.h"
#include "mac_view.h"
#include "pavrin/fd_io.h"
#include "pavrin/peer_credentials.h"
#include "pavrin/process.h"
#include "pavrin/unique_fd.h"
#include "pavrin/utf8.h"
#include "standin_state.h"

namespace {

using nlohmann::json;

constexpr std::size_t kMaxRequest = 1 << 20;

volatile sig_atomic_t stopping = 0;
void on_stop(int) {
  stopping = 1;
}

int run_in_view(const std::string& mac, const std::string& system_root, const std::string& script) {
  if (!standin::enter_mac_view(mac, system_root)) return 126;
  ::umask(022);
  // The administrator shell's environment, as do shell script gives it.
  std::vector<std::string> env = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "USER=root", "LOGNAME=root",
                                  "HOME=/var/root", "SHELL=/bin/sh"};
  for (auto& kept : standin::kept_environment()) env.push_back(std::move(kept));
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
  ::execve("/bin/sh", const_cast<char**>(argv), envp.data());
  std::cerr << "exec /bin/sh: " << std::strerror(errno) << "\n";
  return 127;
}

std::string self_path() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

// The asking user's uid and gid.
std::optional<ucred> peer_of(int fd) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return std::nullopt;
  return cred;
}

void run_before_script_hook(const ucred& peer) {
  const auto command = standin::read_knob("osascript", "before-script");
  if (!command) return;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(peer.gid) != 0 || ::setuid(peer.uid) != 0) {
      ::_exit(126);
    }
    ::execl("/bin/sh", "sh", "-c", command->c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid > 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

json run_script(const std::string& mac, const std::string& system_root, const std::string& script) {
  auto ran = pavrin::run_captured(self_path(), {"--run-in-view", mac, system_root, script});
  if (!ran) return {{"status", 126}, {"out", ""}, {"err", ran.error().message() + "\n"}};
  return {{"status", ran->exit_code.value_or(128)},
          {"out", pavrin::utf8_lossy(ran->out)},
          {"err", pavrin::utf8_lossy(ran->err)}};
}

void serve(pavrin::UniqueFd connection, const std::vector<uid_t>& allowed, const std::string& mac,
           const std::string& system_root) {
  const auto peer = pavrin::peer_effective_uid(connection.get());
  if (!peer || (*peer != 0 && std::find(allowed.begin(), allowed.end(), *peer) == allowed.end())) {
    return;
  }
  std::string request;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(connection.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    request.append(buf, static_cast<std::size_t>(n));
    if (request.size() > kMaxRequest) return;
  }
  const json value = json::parse(request, nullptr, false);
  if (!value.is_object() || !value.contains("applescript") || !value["applescript"].is_string()) {
    return;
  }
  const auto script = standin::administrator_script(value["applescript"].get<std::string>());
  if (!script) return;
  if (const auto cred = peer_of(connection.get())) run_before_script_hook(*cred);
  const json reply = run_script(mac, system_root, *script);
  (void)pavrin::write_all_no_sigpipe(connection.get(), reply.dump() + "\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--run-in-view") {
    return run_in_view(argv[2], argv[3], argv[4]);
  }
  if (argc < 4 || ::geteuid() != 0) {
    std::cerr << "usage (as root): pavrin-standin-admin-agent SOCKET MAC_FOLDER SYSTEM_ROOT "
                 "UID...\n";
    return 2;
  }
  const std::string socket_path = argv[1];
  const std::string mac = argv[2];
  const std::string system_root = argv[3];
  std::vector<uid_t> allowed;
  for (int i = 4; i < argc; ++i) allowed.push_back(static_cast<uid_t>(std::atol(argv[i])));
  if (!standin::prepare_mac_folder(mac)) return 1;

  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  struct sigaction action {};
  action.sa_handler = on_stop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  pavrin::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  if (socket_path.size() >= sizeof addr.sun_path) return 1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ::unlink(socket_path.c_str());
  if (!listener ||
      ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(socket_path.c_str(), 0666) != 0 || ::listen(listener.get(), 8) != 0) {
    std::cerr << "admin agent: cannot listen on " << socket_path << ": " << std::strerror(errno)
              << "\n";
    return 1;
  }
  while (!stopping) {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    pollfd p{listener.get(), POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    pavrin::UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection) serve(std::move(connection), allowed, mac, system_root);
  }
  ::unlink(socket_path.c_str());
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  return 0;
}
