#include "subscription/server_fields.h"

#include <openssl/evp.h>

#include <array>

#include "pavrin/utf8.h"

namespace pavrin {
namespace {

// Regional indicators U+1F1E6..U+1F1FF are F0 9F 87 A6..BF in UTF-8.
constexpr std::size_t kFlagBytes = 4;

bool flag_at(std::string_view s, std::size_t i, char& letter) {
  if (i + kFlagBytes > s.size()) return false;
  const auto b3 = static_cast<unsigned char>(s[i + 3]);
  if (static_cast<unsigned char>(s[i]) != 0xF0 || static_cast<unsigned char>(s[i + 1]) != 0x9F ||
      static_cast<unsigned char>(s[i + 2]) != 0x87 || b3 < 0xA6 || b3 > 0xBF) {
    return false;
  }
  letter = static_cast<char>('A' + (b3 - 0xA6));
  return true;
}

std::string remove_all(std::string text, std::string_view what) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, from)) {
    out.append(text, from, at - from);
    from = at + what.size();
  }
  out.append(text, from);
  return out;
}

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string string_member(const Json& object, const char* key) {
  const Json* v = member(object, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

bool is_string_value(const Json* v, std::string_view text) {
  return v != nullptr && v->is_string() && v->get_ref<const std::string&>() == text;
}

}  // namespace

std::vector<std::string> flag_codes(std::string_view remark) {
  std::vector<std::string> codes;
  std::string pending;
  for (std::size_t i = 0; i < remark.size();) {
    char letter = 0;
    if (flag_at(remark, i, letter)) {
      pending += letter;
      if (pending.size() == 2) codes.push_back(std::exchange(pending, {}));
      i += kFlagBytes;
    } else {
      ++i;
    }
  }
  return codes;
}

bool has_lte_mark(std::string_view remark) {
  constexpr std::string_view kMark = "[LTE]";
  for (std::size_t i = 0; i + kMark.size() <= remark.size(); ++i) {
    bool match = true;
    for (std::size_t k = 0; k < kMark.size() && match; ++k) {
      char c = remark[i + k];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      match = c == kMark[k];
    }
    if (match) return true;
  }
  return false;
}

std::string display_name(std::string_view remark) {
  std::string without_flags;
  without_flags.reserve(remark.size());
  for (std::size_t i = 0; i < remark.size();) {
    char letter = 0;
    if (flag_at(remark, i, letter)) {
      i += kFlagBytes;
    } else {
      without_flags += remark[i++];
    }
  }
  return collapse_unicode_white_space(
      remove_all(remove_all(std::move(without_flags), "[LTE]"), "[lte]"));
}

std::string server_id(std::string_view remark, std::string_view address, std::uint64_t port) {
  std::string text;
  text.reserve(remark.size() + address.size() + 24);
  text.append(remark).append("|").append(address).append("|").append(std::to_string(port));
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
    return std::string(12, '0');
  }
  constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (std::size_t i = 0; i < 6; ++i) {
    id += kHex[digest[i] >> 4];
    id += kHex[digest[i] & 0x0F];
  }
  return id;
}

OutboundEndpoint outbound_endpoint(const Json& outbound) {
  const Json* settings = member(outbound, "settings");
  if (settings == nullptr || !settings->is_object()) return {};
  const Json* target = settings;
  if (const Json* vnext = member(*settings, "vnext"); vnext != nullptr && vnext->is_array()) {
    target = vnext->empty() ? nullptr : &vnext->front();
  } else if (const Json* servers = member(*settings, "servers");
             servers != nullptr && servers->is_array()) {
    target = servers->empty() ? nullptr : &servers->front();
  }
  if (target == nullptr) return {};
  OutboundEndpoint endpoint;
  endpoint.address = string_member(*target, "address");
  if (const Json* port = member(*target, "port"); port != nullptr && port->is_number_integer()) {
    if (port->is_number_unsigned()) {
      endpoint.port = port->get<std::uint64_t>();
    } else if (const auto signed_port = port->get<std::int64_t>(); signed_port >= 0) {
      endpoint.port = static_cast<std::uint64_t>(signed_port);
    }
  }
  return endpoint;
}

std::string protocol_label(const Json& outbound) {
  const std::string protocol = string_member(outbound, "protocol");
  if (protocol == "vless" || protocol == "vmess" || protocol == "trojan") {
    const Json* stream = member(outbound, "streamSettings");
    std::string network = "tcp";
    const Json* security = nullptr;
    if (stream != nullptr) {
      if (const Json* n = member(*stream, "network"); n != nullptr && n->is_string()) {
        network = n->get<std::string>();
      }
      security = member(*stream, "security");
    }
    if (network == "ws") return "WS";
    if (network == "grpc") return "gRPC";
    if (network == "xhttp" || network == "splithttp") return "XHTTP";
    if (network == "httpupgrade") return "HTTPUpgrade";
    if (is_string_value(security, "reality")) return "REALITY";
    std::string upper = protocol;
    for (char& c : upper) c = static_cast<char>(c - 32);
    return upper;
  }
  if (protocol == "hysteria" || protocol == "hysteria2") return "Hysteria2";
  if (protocol == "shadowsocks") return "Shadowsocks";
  return protocol;
}

std::vector<Json> keep_direct_block_rules(std::span<const Json> rules) {
  std::vector<Json> kept;
  for (const Json& rule : rules) {
    if (!rule.is_object()) continue;
    const Json* tag = member(rule, "outboundTag");
    if (!is_string_value(tag, "direct") && !is_string_value(tag, "block")) continue;
    if (rule.contains("inboundTag") || rule.contains("balancerTag")) continue;
    kept.push_back(rule);
  }
  return kept;
}

}  // namespace pavrin
