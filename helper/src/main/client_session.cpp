#include "client_session.h"

#include <exception>
#include <iostream>

#include "helper_reply.h"
#include "pavrin/fd_io.h"
#include "pavrin/peer_credentials.h"
#include "platform/platform.h"
#include "request_line.h"
#include "tunnel_start.h"

namespace pavrin::helper {
namespace {

std::string command_of(const Json& request) {
  if (!request.is_object()) return {};
  auto it = request.find("cmd");
  if (it == request.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

Json answer_request(std::string_view line, const std::string& helper_dir, SharedHelperState& shared,
                    TunnelLease& lease) {
  auto parsed = parse_strict_json(line, kMaxRequestDepth);
  if (!parsed) return failure_reply("invalid JSON");
  const Json& request = parsed->value;
  const std::string cmd = command_of(request);
  if (cmd == "hello") return hello_reply();
  if (cmd == "status") {
    std::lock_guard lock(shared.mutex);
    const bool running = child_running(shared.state);
    return status_reply(shared.state.kill_switch, running);
  }
  if (cmd == "stop") {
    std::lock_guard lock(shared.mutex);
    stop_child(shared.state);
    return ok_reply();
  }
  if (cmd == "start") {
    Status started = start_tunnel(request, helper_dir, shared, lease);
    return started ? ok_reply() : failure_reply(started.error());
  }
  return failure_reply("unsupported command");
}

void handle_client(UniqueFd connection, uid_t served_uid, const std::string& helper_dir,
                   SharedHelperState& shared) {
  auto peer = peer_effective_uid(connection.get());
  if (!peer || *peer != served_uid) return;

  TunnelLease lease;
  try {
    RequestLineReader reader(connection.get());
    while (auto line = reader.read_request_line()) {
      const TunnelLease before = lease;
      Json reply = answer_request(*line, helper_dir, shared, lease);
      if (!send_all(connection.get(), reply_line(reply), platform::no_sigpipe_send_flag())) {
        if (launched_since(before, lease) && stop_undelivered_start(lease, shared)) {
          std::cerr << "pavrin-helper: the client left before the start's answer; tunnel stopped"
                    << std::endl;
        }
        break;
      }
    }
  } catch (const std::exception&) {
    // Out of memory: the connection ends like any other, and its lease with it.
  }
  release_tunnel_lease(lease, shared);
}

}  // namespace pavrin::helper
