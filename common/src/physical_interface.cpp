#include "pavrin/physical_interface.h"

#include "pavrin/os_error.h"
#include "pavrin/process.h"
#include "pavrin/utf8.h"

namespace pavrin {
namespace {

// Standard output as text, or the system's error text of a failed start.
Result<std::string> run_for_output(const std::filesystem::path& program,
                                   const std::vector<std::string>& args) {
  auto run = run_captured(program, args);
  if (!run) return unexpected(os_error_text(run.error().value()));
  return utf8_lossy(run->out);
}

}  // namespace

std::vector<std::string> en_devices(std::string_view hardware_ports) {
  constexpr std::string_view kDevice = "Device: ";
  std::vector<std::string> devices;
  std::size_t start = 0;
  while (start <= hardware_ports.size()) {
    auto end = hardware_ports.find('\n', start);
    if (end == std::string_view::npos) end = hardware_ports.size();
    auto line = hardware_ports.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() >= 10 && line.substr(0, 10) == "Device: en") {
      devices.emplace_back(line.substr(kDevice.size()));
    }
    start = end + 1;
  }
  return devices;
}

Result<std::string> find_physical_interface(const SystemRoot& root, const RouteTest& passes) {
  auto ports =
      run_for_output(root.system_path("/usr/sbin/networksetup"), {"-listallhardwareports"});
  if (!ports) return unexpected(ports.error());
  for (const auto& device : en_devices(*ports)) {
    auto route = run_for_output(root.system_path("/sbin/route"),
                                {"-n", "get", "-ifscope", device, "default"});
    if (!route) return unexpected(route.error());
    if (passes(device, *route)) return device;
  }
  return unexpected("no_physical_network");
}

}  // namespace pavrin
