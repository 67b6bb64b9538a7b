// Running networksetup and reading the system proxy.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <utility>

#include "macos/network.h"
#include "macos/network_text.h"
#include "pavrin/os_error.h"
#include "pavrin/process.h"
#include "pavrin/unique_fd.h"
#include "pavrin/utf8.h"

namespace pavrin {
namespace {

constexpr std::string_view kNetworksetup = "/usr/sbin/networksetup";
constexpr int kConnectLimitMs = 100;

// The deadline of the innermost NetworksetupDeadline alive on this thread.
thread_local std::optional<NetworksetupDeadline::Clock::time_point> call_deadline;

std::string decoded_trimmed(std::string_view bytes) {
  return std::string(trim_unicode_white_space(utf8_lossy(bytes)));
}

bool has_error_marker(std::string_view out) {
  return out.find("Error:") != std::string_view::npos ||
         out.find("You need to be root") != std::string_view::npos ||
         out.find("not a recognized network service") != std::string_view::npos;
}

// Reads see a failed command as empty output.
std::string read_output(const SystemRoot& root, std::vector<std::string> args) {
  auto out = run_networksetup(root, args);
  return out ? std::move(*out) : std::string();
}

// Whether something accepts a TCP connection on 127.0.0.1:port within the limit.
bool loopback_port_accepts(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    return true;
  }
  if (errno != EINPROGRESS) return false;
  pollfd p{fd.get(), POLLOUT, 0};
  int ready = 0;
  do {
    ready = ::poll(&p, 1, kConnectLimitMs);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  int error = 0;
  socklen_t len = sizeof error;
  return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
}

}  // namespace

NetworksetupDeadline::NetworksetupDeadline(std::optional<Clock::time_point> deadline)
    : deadline_(deadline), outer_(std::exchange(call_deadline, deadline)) {}

NetworksetupDeadline::~NetworksetupDeadline() {
  call_deadline = outer_;
}

bool NetworksetupDeadline::passed() const {
  return deadline_ && Clock::now() >= *deadline_;
}

Result<std::string> run_networksetup(const SystemRoot& root, const std::vector<std::string>& args) {
  const std::string first = args.empty() ? std::string() : args.front();
  auto run =
      run_captured(root.system_path(kNetworksetup), args, CaptureLimits{.deadline = call_deadline});
  if (!run && run.error() == std::errc::timed_out) {
    return unexpected("networksetup " + first + ": stopped at its time limit");
  }
  if (!run) return unexpected(os_error_text(run.error().value()));
  std::string out = decoded_trimmed(run->out);
  if (!run->success() || has_error_marker(out)) {
    return unexpected("networksetup " + first + ": " + out + " " + decoded_trimmed(run->err));
  }
  return out;
}

void run_networksetup_collect(const SystemRoot& root, const std::vector<std::string>& args,
                              std::vector<std::string>& errors) {
  auto out = run_networksetup(root, args);
  if (!out) errors.push_back(out.error());
}

std::string line_value(std::string_view text, std::string_view label) {
  std::string value;
  bool found = false;
  for_each_line(text, [&](std::string_view line) {
    if (found || !line.starts_with(label)) return;
    found = true;
    const std::string rest = utf8_lossy(line.substr(label.size()));
    value = std::string(trim_unicode_white_space(rest));
  });
  return value;
}

std::optional<std::uint16_t> parse_port(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return port;
}

std::uint16_t read_port(std::string_view value) {
  return parse_port(value).value_or(0);
}

std::vector<std::string> list_active_services(const SystemRoot& root) {
  const std::string listing = read_output(root, {"-listallnetworkservices"});
  std::vector<std::string> active;
  bool heading = true;
  for_each_line(listing, [&](std::string_view line) {
    if (std::exchange(heading, false)) return;
    if (!line.empty() && line.front() == '*') return;  // disabled
    std::string name(line);
    const std::string ip = line_value(read_output(root, {"-getinfo", name}), "IP address:");
    if (ip.empty() || ip == "none" || ip == "0.0.0.0") return;
    active.push_back(std::move(name));
  });
  return active;
}

ProxySetting parse_proxy_fields(const SystemRoot& root, const std::string& service,
                                const std::string& command) {
  return proxy_setting_from_output(read_output(root, {command, service}));
}

ProxySetting proxy_setting_from_output(std::string_view out) {
  ProxySetting setting;
  setting.enabled = line_value(out, "Enabled:") == "Yes";
  setting.host = line_value(out, "Server:");
  setting.port = read_port(line_value(out, "Port:"));
  setting.authenticated = line_value(out, "Authenticated Proxy Enabled:") == "1";
  return setting;
}

Service read_service_proxy(const SystemRoot& root, const std::string& name) {
  Service service;
  const std::string pac = read_output(root, {"-getautoproxyurl", name});
  service.pac_enabled = line_value(pac, "Enabled:") == "Yes";
  service.pac_url = line_value(pac, "URL:");

  const std::string discovery = read_output(root, {"-getproxyautodiscovery", name});
  service.discovery = discovery.find("On") != std::string::npos;

  const std::string bypass = read_output(root, {"-getproxybypassdomains", name});
  if (!bypass.starts_with("There aren't any")) {
    for_each_line(bypass, [&](std::string_view line) { service.bypass.emplace_back(line); });
  }

  service.web = parse_proxy_fields(root, name, "-getwebproxy");
  service.secure = parse_proxy_fields(root, name, "-getsecurewebproxy");
  service.socks = parse_proxy_fields(root, name, "-getsocksfirewallproxy");
  service.name = name;
  return service;
}

ProxyBackup snapshot_system_proxy(const SystemRoot& root) {
  ProxyBackup backup;
  for (const std::string& name : list_active_services(root)) {
    backup.services.push_back(read_service_proxy(root, name));
  }
  for (const Service& service : backup.services) {
    if (auto description = describe_proxy(service)) {
      backup.server = std::move(description);
      backup.enable = 1;
      break;
    }
  }
  return backup;
}

std::optional<std::string> describe_proxy(const Service& service) {
  auto host_port = [](const ProxySetting& p) { return p.host + ":" + std::to_string(p.port); };
  if (service.pac_enabled) return service.pac_url;
  if (service.web.enabled) return host_port(service.web);
  if (service.secure.enabled) return host_port(service.secure);
  if (service.socks.enabled) return "SOCKS " + host_port(service.socks);
  return std::nullopt;
}

bool is_our_proxy(const ProxySetting& setting, std::uint16_t port) {
  return setting.enabled && is_loopback_host(setting.host) && setting.port == port;
}

ProxyStatus proxy_status_of(const std::vector<Service>& services, std::uint16_t port) {
  if (services.empty()) return ProxyStatus::off("no active physical network service");
  bool all_ours = true;
  for (const Service& s : services) {
    all_ours = all_ours && is_our_proxy(s.web, port) && is_our_proxy(s.secure, port) &&
               !s.pac_enabled && !s.socks.enabled;
  }
  if (all_ours) return ProxyStatus::ours();
  for (const Service& s : services) {
    if (auto description = describe_proxy(s)) return ProxyStatus::foreign(std::move(*description));
  }
  return ProxyStatus::off("off");
}

ProxyStatus system_proxy_status(const SystemRoot& root, std::uint16_t port) {
  return proxy_status_of(snapshot_system_proxy(root).services, port);
}

std::string system_proxy_description(const SystemRoot& root) {
  auto server = snapshot_system_proxy(root).server;
  return server ? std::move(*server) : std::string("off");
}

bool loopback_proxy_dead(std::string_view description) {
  const auto colon = description.find(':');
  if (colon == std::string_view::npos) return false;
  if (!is_loopback_host(description.substr(0, colon))) return false;
  const auto port = parse_port(description.substr(colon + 1));
  if (!port) return false;
  return !loopback_port_accepts(*port);
}

bool local_proxy_dead(const SystemRoot& root) {
  const auto server = snapshot_system_proxy(root).server;
  return server && loopback_proxy_dead(*server);
}

}  // namespace pavrin
