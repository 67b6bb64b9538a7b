#include "macos/device.h"

#include <openssl/evp.h>

#include <array>
#include <cstdlib>

#include "pavrin/process.h"
#include "pavrin/utf8.h"

namespace pavrin {
namespace {

constexpr std::string_view kUuidKey = "\"IOPlatformUUID\"";

std::string_view trim_ascii_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

std::string user_name() {
  const char* user = std::getenv("USER");
  if (user == nullptr || !is_valid_utf8(user)) return {};
  return user;
}

}  // namespace

std::optional<std::string> hardware_id_from_ioreg(std::string_view output) {
  while (!output.empty()) {
    const auto end = output.find('\n');
    const std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
    if (line.find(kUuidKey) == std::string_view::npos) continue;

    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view value = line.substr(eq + 1);
    value = value.substr(0, value.find('='));
    return std::string(trim_ascii_quotes(trim_unicode_white_space(value)));
  }
  return std::nullopt;
}

std::string device_id_from(std::string_view source) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, kDeviceIdPrefix.data(), kDeviceIdPrefix.size()) == 1 &&
                  EVP_DigestUpdate(ctx, source.data(), source.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, digest.data(), &length) == 1;
  EVP_MD_CTX_free(ctx);
  // SHA-256 in memory does not fail short of a broken library.
  if (!ok) std::abort();

  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (std::size_t i = 0; i < 16; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

std::string_view build_architecture() {
#if defined(__aarch64__)
  return "aarch64";
#elif defined(__x86_64__)
  return "x86_64";
#else
#error "unknown processor architecture"
#endif
}

DeviceInfo device_info(const SystemRoot& root) {
  DeviceInfo info;
  const auto hardware_id = hardware_id_from_ioreg(command_output(
      root.system_path("/usr/sbin/ioreg"), {"-rd1", "-c", "IOPlatformExpertDevice"}));
  info.hwid = device_id_from(hardware_id ? *hardware_id : user_name());
  info.os = command_output(root.system_path("/usr/bin/sw_vers"), {"-productVersion"});
  info.name = command_output(root.system_path("/usr/sbin/scutil"), {"--get", "ComputerName"});
  if (info.name.empty()) info.name = "Mac";
  return info;
}

std::string os_description(const DeviceInfo& info) {
  return "macOS " + info.os + " (" + std::string(build_architecture()) + ")";
}

std::string os_description(const SystemRoot& root) {
  return os_description(device_info(root));
}

}  // namespace pavrin
