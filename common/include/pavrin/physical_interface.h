#pragma once
// The Mac's physical network interface: the first "en" device of networksetup's hardware
// port list whose scoped default route passes a test. The application and the helper test
// route's answer differently, so the test is theirs.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pavrin/result.h"
#include "pavrin/system_path.h"

namespace pavrin {

// The device names of "Device: en..." lines, in order, not trimmed.
[[nodiscard]] std::vector<std::string> en_devices(std::string_view hardware_ports);

// Takes a device name and the text of "route -n get -ifscope DEVICE default".
using RouteTest = std::function<bool(const std::string& device, std::string_view route_output)>;

// The first device that passes, "no_physical_network" when none does, or the system's
// error text when networksetup or route cannot be run. Exit statuses are not looked at.
[[nodiscard]] Result<std::string> find_physical_interface(const SystemRoot& root,
                                                          const RouteTest& passes);

}  // namespace pavrin
