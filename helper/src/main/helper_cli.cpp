#include "helper_cli.h"

#include <charconv>
#include <iostream>

#include "daemon.h"
#include "helper_reply.h"
#include "pavrin/app_routes.h"
#include "tun_config.h"
#include "watch.h"

namespace pavrin::helper {
namespace {

template <class T>
std::optional<T> parse_decimal(std::string_view text, bool allow_minus) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || (allow_minus && text.front() == '-'))) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Read with the sign so that the most negative value fits.
  std::string digits = negative ? "-" + std::string(text) : std::string(text);
  T value{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

int fail(const std::string& text) {
  std::cerr << text << '\n' << std::flush;
  return 1;
}

}  // namespace

std::uint32_t parse_id_argument(std::string_view text) {
  return parse_decimal<std::uint32_t>(text, false).value_or(0);
}

std::optional<std::int32_t> parse_pid_argument(std::string_view text) {
  return parse_decimal<std::int32_t>(text, true);
}

std::string test_config_line() {
  Json request = {
      {"socks_port", 17808},
      {"kill_switch", false},
      {"direct_domains", Json::array({"vpn.example.com"})},
      {"direct_apps", Json::array({"/Applications/Pavrin.app/Contents/Resources/xray/xray"})},
      {"app_routes", default_app_routes()},
  };
  auto document = build_tun_config(request, "en0");
  return document->dump() + "\n";  // the sample always passes the checks
}

void print_version() {
  std::cout << "Pavrin macOS helper " << kHelperVersion << '\n' << std::flush;
}

void print_test_config() {
  std::cout << test_config_line() << std::flush;
}

int run_helper(const std::vector<std::string>& args) {
  const std::string mode = args.empty() ? std::string() : args[0];
  if (mode == "daemon") {
    const std::uint32_t uid = args.size() > 1 ? parse_id_argument(args[1]) : 0;
    const std::uint32_t gid = args.size() > 2 ? parse_id_argument(args[2]) : 0;
    Status served = run_daemon(uid, gid);
    return served ? 0 : fail(served.error());
  }
  if (mode == "watch") {
    if (args.size() < 3) return 0;
    auto owner = parse_pid_argument(args[1]);
    auto target = parse_pid_argument(args[2]);
    if (owner && target) watch_process(*owner, *target);
    return 0;
  }
  if (mode == "--version") {
    print_version();
    return 0;
  }
  if (mode == "--test-config") {
    print_test_config();
    return 0;
  }
  return fail("unsupported invocation");
}

}  // namespace pavrin::helper
