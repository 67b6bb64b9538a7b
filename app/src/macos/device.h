#pragma once
// The device identity sent with every subscription download, and the one-line platform
// text of the log.

#include <optional>
#include <string>
#include <string_view>

#include "pavrin/system_path.h"

namespace pavrin {

struct DeviceInfo {
  std::string hwid;  // 32 lower-case hex characters, stable for the machine
  std::string os;    // the macOS product version, empty when unknown
  std::string name;  // the computer name, "Mac" when unknown
  bool operator==(const DeviceInfo&) const = default;
};

// Mixed into the digest before the hardware id (13 bytes).
inline constexpr std::string_view kDeviceIdPrefix = "pavrin-device";
static_assert(kDeviceIdPrefix.size() == 13);

// Runs ioreg, sw_vers and scutil under `root`, one after the other; never fails.
[[nodiscard]] DeviceInfo device_info(const SystemRoot& root);

// "macOS {os} ({architecture})".
[[nodiscard]] std::string os_description(const DeviceInfo& info);

// os_description of a freshly built DeviceInfo.
[[nodiscard]] std::string os_description(const SystemRoot& root);

// The hardware UUID in ioreg's platform-expert output, when a line carries it.
[[nodiscard]] std::optional<std::string> hardware_id_from_ioreg(std::string_view output);

// The first 16 bytes of SHA-256(prefix + source), in lower-case hex.
[[nodiscard]] std::string device_id_from(std::string_view source);

// The processor architecture this program was built for.
[[nodiscard]] std::string_view build_architecture();

}  // namespace pavrin
