#include "tunnel_start.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "pavrin/fd_io.h"
#include "pavrin/full_sync.h"
#include "pavrin/os_error.h"
#include "pavrin/physical_interface.h"
#include "pavrin/process.h"
#include "pavrin/unique_fd.h"
#include "pavrin/utf8.h"
#include "platform/platform.h"
#include "tun_config.h"

namespace pavrin::helper {
namespace {

constexpr auto kSettleTime = std::chrono::milliseconds(400);

// Lines split at "\n" or "\r\n"; a last line without an ending counts.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string error_text(const std::error_code& ec) {
  return os_error_text(ec.value());
}

// route reports `device` as the interface of its own scoped default route.
bool route_names_interface(std::string_view route_output, std::string_view device) {
  for (std::string_view line : split_lines(route_output)) {
    line = trim_unicode_white_space(line);
    constexpr std::string_view kInterface = "interface:";
    if (line.substr(0, kInterface.size()) != kInterface) continue;
    if (trim_unicode_white_space(line.substr(kInterface.size())) == device) return true;
  }
  return false;
}

Status check_tun_config(const std::string& sing_box, const std::string& config_path) {
  auto run = run_captured(sing_box, {"check", "-c", config_path});
  if (!run) return unexpected(error_text(run.error()));
  if (!run->success()) return unexpected(tun_config_error(utf8_lossy(run->err)));
  return {};
}

}  // namespace

bool has_vpn_conflict(const SystemRoot& system) {
  auto run = run_captured(system.system_path("/usr/sbin/scutil"), {"--nc", "list"});
  if (!run) return false;
  return utf8_lossy(run->out).find("(Connected)") != std::string::npos;
}

Result<std::string> find_physical_interface(const SystemRoot& system) {
  // The helper needs no gateway: route naming the device as its own interface is enough.
  return pavrin::find_physical_interface(
      system, [](const std::string& device, std::string_view route_output) {
        return route_names_interface(route_output, device);
      });
}

Status write_tun_config(const std::string& path, const Json& document) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return unexpected(os_error_text(errno));
  if (Status written = write_all(fd.get(), document.dump()); !written) return written;
  if (Status synced = full_sync(fd.get()); !synced) return synced;
  return {};
}

std::string tun_config_error(std::string_view text) {
  return "tun_config:" + std::string(text);
}

Status start_tunnel(const Json& request, const std::string& helper_dir, SharedHelperState& shared,
                    TunnelLease& lease) {
  const SystemRoot system = SystemRoot::built_in();
  if (has_vpn_conflict(system)) return unexpected("vpn_conflict");
  auto interface = find_physical_interface(system);
  if (!interface) return unexpected(interface.error());
  auto document = build_tun_config(request, *interface);
  if (!document) return unexpected(document.error());
  auto kill_switch = request.find("kill_switch");
  if (kill_switch == request.end() || !kill_switch->is_boolean()) {
    return unexpected("invalid kill_switch");
  }

  const std::string config_path = helper_dir + "/" + kTunConfigName;
  const std::string sing_box = helper_dir + "/" + kSingBoxName;
  std::lock_guard file_lock(shared.config_file);
  if (Status written = write_tun_config(config_path, *document); !written) return written;
  if (Status checked = check_tun_config(sing_box, config_path); !checked) return checked;

  std::lock_guard lock(shared.mutex);
  if (shared.closed) return unexpected("tun_start_failed");
  stop_child(shared.state);
  auto child = spawn_child(sing_box, {sing_box, "run", "-c", config_path});
  if (!child) return unexpected(child.error());
  shared.state.child = *child;
  shared.state.kill_switch = kill_switch->get<bool>();
  lease.owner_generation = shared.state.generation;
  lease.owns_tunnel = true;

  std::this_thread::sleep_for(kSettleTime);
  if (child_running(shared.state)) return {};
  stop_child(shared.state);
  return unexpected("tun_start_failed");
}

}  // namespace pavrin::helper
