// Stand-in for the proxy core xray, for tests and the local demo on machines without it.
//
// Starts only as "xray run -c stdin:" with XRAY_LOCATION_ASSET naming a folder, reads the
// whole configuration document from standard input, and serves its loopback inbounds.
//
// Knobs in $PAVRIN_STANDIN_STATE/xray/ (each a file):
//   exit-at-once     exit at once with status 1 (or the number in the file), reading nothing
//   never-listen     read the document, then stay up without accepting: the inbound ports are
//                    bound but not listening (a connection is refused, and no other program
//                    can listen there meanwhile)
//   crash-after-ms   abort this many milliseconds after the start
//   port-taken       the next N starts (N in the file, 1 when empty) find the first inbound's
//                    port taken by another listener just before they bind it, as when another
//                    program took a port that was chosen free: the start fails on it
// Records in $PAVRIN_STANDIN_STATE/xray/runs/<pid>/: args.json, env.json, input (the bytes
// read from standard input).

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "core_config.h"
#include "pavrin/fd_io.h"
#include "pavrin/unique_fd.h"
#include "proxy_server.h"
#include "standin_state.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using pavrin::standin::CoreConfig;
using pavrin::standin::ProxyServer;

constexpr int kConfigError = 23;  // the real core's status for a rejected configuration
constexpr std::size_t kMaxInput = 64 * 1024 * 1024;

void write_line(int fd, const std::string& line) {
  (void)pavrin::write_all(fd, line + "\n");
}

std::optional<fs::path> knob_dir() {
  return standin::state_dir("xray");
}

std::optional<std::string> knob(const char* name) {
  return standin::read_knob("xray", name);
}

void record(const char* name, const std::string& bytes) {
  auto dir = knob_dir();
  if (!dir) return;
  const fs::path runs = *dir / "runs" / std::to_string(::getpid());
  std::error_code ec;
  fs::create_directories(runs, ec);
  std::ofstream(runs / name, std::ios::binary).write(bytes.data(), bytes.size());
}

void record_start(const std::vector<std::string>& args) {
  nlohmann::json env = nlohmann::json::object();
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    env[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
  }
  nlohmann::json cwd = nullptr;
  std::error_code ec;
  if (auto p = fs::current_path(ec); !ec) cwd = p.string();
  record("args.json",
         nlohmann::json(args).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  record("env.json", nlohmann::json{{"env", env}, {"cwd", cwd}}.dump(
                         -1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Takes one of the starts the "port-taken" knob asks for: true when this start is one. The
// count is read and lowered under a lock, so that cores started together take one each.
bool take_port_taken_start() {
  auto dir = knob_dir();
  if (!dir) return false;
  const fs::path path = *dir / "port-taken";
  pavrin::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd.valid() || ::flock(fd.get(), LOCK_EX) != 0) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || st.st_nlink == 0) return false;  // used up meanwhile
  char buffer[32] = {};
  const ssize_t n = ::pread(fd.get(), buffer, sizeof buffer - 1, 0);
  if (n < 0) return false;
  int left = 1;
  try {
    if (n > 0) left = std::stoi(std::string(buffer, static_cast<std::size_t>(n)));
  } catch (...) {
  }
  if (left <= 1) {
    // Gone before the lock is let go: a core that waited for it finds no file.
    (void)::unlink(path.c_str());
    return left == 1;
  }
  const std::string rest = std::to_string(left - 1);
  return ::ftruncate(fd.get(), 0) == 0 &&
         ::pwrite(fd.get(), rest.data(), rest.size(), 0) == static_cast<ssize_t>(rest.size());
}

int knob_number(const std::string& text, int fallback) {
  try {
    return std::stoi(text);
  } catch (...) {
    return fallback;
  }
}

std::string read_input() {
  std::string input;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    input.append(buffer, static_cast<std::size_t>(n));
    if (input.size() > kMaxInput) break;
  }
  return input;
}

}  // namespace

int main(int argc, char** argv) {
  // SIGPIPE keeps its default, as in the real core: a write to a closed standard output or
  // error ends the process. Asio sends on sockets with MSG_NOSIGNAL, so a vanished network
  // peer only fails that one write.
  const std::vector<std::string> args(argv, argv + argc);
  record_start(args);

  if (args.size() != 4 || args[1] != "run" || args[2] != "-c" || args[3] != "stdin:") {
    write_line(2,
               "usage: xray run -c stdin:  (the stand-in core reads its configuration from "
               "standard input only)");
    return 1;
  }
  if (auto status = knob("exit-at-once")) {
    write_line(2, "stand-in core: exiting at once as the state folder asks");
    return knob_number(*status, 1);
  }
  const char* assets = std::getenv("XRAY_LOCATION_ASSET");
  std::error_code ec;
  if (assets == nullptr || *assets == '\0' || !fs::is_directory(assets, ec)) {
    write_line(2, "Failed to start: XRAY_LOCATION_ASSET does not name a folder");
    return 1;
  }

  const std::string input = read_input();
  record("input", input);
  write_line(1, "Xray 1.8.24 (Pavrin stand-in core) " + std::string(assets));

  auto config = pavrin::standin::parse_core_config(input, assets);
  if (!config) {
    write_line(2,
               "Failed to start: main: failed to load config files: [stdin:] > " + config.error());
    return kConfigError;
  }

  asio::io_context io(1);
  CoreConfig levels;
  levels.log_level = config->log_level;
  auto log = [levels](std::string_view level, std::string_view line) {
    if (!levels.logs(level)) return;
    std::string tag = std::string(level);
    tag[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(tag[0])));
    write_line(1, "[" + tag + "] " + std::string(line));
  };
  ProxyServer server(io, std::move(*config), args, log);

  asio::signal_set stop(io, SIGTERM, SIGINT);
  stop.async_wait([&](const asio::error_code&, int) { io.stop(); });

  asio::steady_timer crash(io);
  if (auto ms = knob("crash-after-ms")) {
    crash.expires_after(std::chrono::milliseconds(knob_number(*ms, 0)));
    crash.async_wait([](const asio::error_code& e) {
      if (!e) std::abort();
    });
  }

  std::vector<asio::ip::tcp::socket> held;
  if (knob("never-listen")) {
    // Without SO_REUSEADDR, so another program's listener cannot share the port; an error
    // here only leaves that port unheld.
    for (const auto& in : server.config().inbounds) {
      asio::ip::tcp::socket socket(io);
      asio::error_code bind_error;
      socket.open(in.listen.protocol(), bind_error);
      if (!bind_error) socket.bind(in.listen, bind_error);
      if (!bind_error) held.push_back(std::move(socket));
    }
    server.log("warning", "core: Xray 1.8.24 started (stand-in: not listening)");
  } else {
    // Another listener on the first inbound's port, held until the core ends.
    std::optional<asio::ip::tcp::acceptor> taker;
    if (!server.config().inbounds.empty() && take_port_taken_start()) {
      asio::error_code taker_error;
      taker.emplace(io);
      taker->open(server.config().inbounds.front().listen.protocol(), taker_error);
      // As the core's own listener does: a connection of an earlier core on this port that
      // lingers in TIME_WAIT must not keep the taker out.
      if (!taker_error) taker->set_option(asio::socket_base::reuse_address(true), taker_error);
      if (!taker_error) taker->bind(server.config().inbounds.front().listen, taker_error);
      if (!taker_error) taker->listen(asio::socket_base::max_listen_connections, taker_error);
    }
    if (auto listening = server.listen(); !listening) {
      write_line(2, "Failed to start: main: failed to start server > " + listening.error());
      return kConfigError;
    }
    server.log("warning", "core: Xray 1.8.24 started");
  }
  // Keep running until a signal even when nothing listens.
  auto work = asio::make_work_guard(io);
  io.run();
  return 0;
}
