#include "engine/tun_request.h"

#include <arpa/inet.h>

#include <algorithm>

#include "pavrin/utf8.h"

namespace pavrin {
namespace {

bool is_ip_address(const std::string& text) {
  unsigned char buffer[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

void collect_address_hosts(const Json& value, std::vector<std::string>& hosts) {
  if (value.is_array()) {
    for (const Json& element : value) collect_address_hosts(element, hosts);
    return;
  }
  if (!value.is_object()) return;
  for (const auto& [key, member] : value.items()) {
    if (key == "address" && member.is_string()) {
      const std::string& text = member.get_ref<const std::string&>();
      if (text.find('.') != std::string::npos && !is_ip_address(text)) {
        hosts.push_back(ascii_lower(text));
        continue;
      }
    }
    collect_address_hosts(member, hosts);
  }
}

std::vector<std::string> collect_direct_domains(const InnerState& inner) {
  std::vector<std::string> hosts;
  if (!inner.subscription) return hosts;
  for (const Server& s : inner.subscription->servers) collect_address_hosts(s.outbound, hosts);
  std::sort(hosts.begin(), hosts.end());
  hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
  return hosts;
}

std::vector<std::string> collect_direct_apps(
    const std::optional<std::filesystem::path>& own_executable,
    const std::filesystem::path& core_executable) {
  std::vector<std::string> apps;
  if (own_executable) apps.push_back(utf8_lossy(own_executable->native()));
  apps.push_back(utf8_lossy(core_executable.native()));
  return apps;
}

bool tun_request_differs(const TunStartRequest* previous, const TunStartRequest& next) {
  return previous == nullptr || !(*previous == next);
}

}  // namespace pavrin
