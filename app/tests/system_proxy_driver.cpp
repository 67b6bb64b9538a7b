// A stand-in for the two moments of the application that touch the system proxy across a
// crash, run as its own process so that tests can kill it:
//   system_proxy_driver connect DATA_DIR PORT   takes the backup into "settings.json" when
//       none is stored, listens on 127.0.0.1:PORT as the proxy core would, points the system
//       proxy at PORT, prints the read-back and then dies of SIGKILL
//   system_proxy_driver recover DATA_DIR        the start-up's crash recovery; prints its
//       outcome ("no_backup", "given_back" or "dropped")
// networksetup is found under PAVRIN_SYSTEM_ROOT, as the desktop application finds it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "macos/network.h"
#include "pavrin/unique_fd.h"

namespace {

using namespace pavrin;

UniqueFd listen_on(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int yes = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 4) != 0) {
    return UniqueFd();
  }
  return fd;
}

int connect_and_die(const SystemRoot& root, const std::filesystem::path& data_dir,
                    std::uint16_t port) {
  Settings settings = load_settings_file(data_dir);
  if (!settings.proxy_backup) {
    settings.proxy_backup = snapshot_system_proxy(root);
    save_settings_file(data_dir, settings);
  }
  const UniqueFd core = listen_on(port);
  if (!core) {
    std::cerr << "cannot listen on " << port << "\n";
    return 2;
  }
  const ProxyApplyResult r = enable_system_proxy(root, port);
  std::cout << (r.status.kind == ProxyStatus::Kind::ours ? "ours" : "not ours: " + r.status.text)
            << std::endl;
  ::raise(SIGKILL);
  return 3;
}

const char* outcome_name(ProxyRecovery outcome) {
  switch (outcome) {
    case ProxyRecovery::no_backup:
      return "no_backup";
    case ProxyRecovery::given_back:
      return "given_back";
    case ProxyRecovery::dropped:
      return "dropped";
  }
  return "?";
}

int recover(const SystemRoot& root, const std::filesystem::path& data_dir) {
  LogSink log;
  log.set_path(data_dir / "pavrin.log");
  Settings settings = load_settings_file(data_dir);
  std::cout << outcome_name(recover_system_proxy(root, settings, data_dir, log)) << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const SystemRoot root = SystemRoot::from_environment();
  if (args.size() == 3 && args[0] == "connect") {
    const auto port = parse_port(args[2]);
    if (!port) return 2;
    return connect_and_die(root, args[1], *port);
  }
  if (args.size() == 2 && args[0] == "recover") return recover(root, args[1]);
  std::cerr << "usage: system_proxy_driver connect DATA_DIR PORT | recover DATA_DIR\n";
  return 2;
}
