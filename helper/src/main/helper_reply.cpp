#include "helper_reply.h"

namespace pavrin::helper {

Json ok_reply() {
  return {{"ok", true}};
}

Json hello_reply() {
  return {{"ok", true}, {"version", kHelperVersion}};
}

Json status_reply(bool kill_switch, bool running) {
  return {{"kill_switch", kill_switch}, {"ok", true}, {"running", running}};
}

Json failure_reply(std::string_view text) {
  return {{"error", text}, {"ok", false}};
}

std::string reply_line(const Json& reply) {
  // Keys come out sorted (the object is an ordered map); texts from child output were
  // decoded with replacement, so the dump cannot meet invalid UTF-8.
  return reply.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace pavrin::helper
