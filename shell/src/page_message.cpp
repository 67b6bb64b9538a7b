#include "pavrin/shell/page_message.h"

#include "pavrin/strict_json.h"

namespace pavrin::shell {

Result<PageMessage> parse_page_message(std::string_view text) {
  // Bounded: a page message is a command name and its arguments, never a document.
  constexpr std::size_t kMaxMessage = 16 * 1024 * 1024;
  if (text.size() > kMaxMessage) return unexpected("bridge message too large");
  auto doc = parse_strict_json(text, 64);
  if (!doc) return unexpected("bridge message: " + doc.error());
  const nlohmann::json& v = doc->value;
  if (!v.is_object()) return unexpected("bridge message: not an object");
  const auto cmd = v.find("cmd");
  if (cmd == v.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
    return unexpected("bridge message: no command name");
  }
  PageMessage out{cmd->get<std::string>(), nlohmann::json::object()};
  if (const auto args = v.find("args"); args != v.end()) out.args = *args;
  return out;
}

bool is_app_page(std::string_view uri) noexcept {
  // The whole address from its start: the scheme, the host and no port or user name.
  return uri.starts_with(kAppOrigin);
}

bool is_shell_operation(std::string_view name) noexcept {
  return name.find(':') != std::string_view::npos;
}

std::string page_answer(bool ok, std::string_view json_text) {
  std::string out = ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)";
  out += json_text;
  out += '}';
  return out;
}

bool is_call_id(std::string_view id) noexcept {
  return !id.empty() && id.size() <= 64;
}

std::string answer_script(std::string_view id, bool ok, std::string_view json_text) {
  const auto quoted = [](std::string_view text) {
    return nlohmann::json(std::string(text))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  return "window.__pavrinAnswer&&window.__pavrinAnswer(" + quoted(id) + "," +
         quoted(page_answer(ok, json_text)) + ");";
}

std::string unknown_command_text(std::string_view name) {
  return "command " + std::string(name) + " not found";
}

std::string refused_text(std::string_view operation, std::string_view window) {
  return "`" + std::string(operation) + "` is not allowed for window `" + std::string(window) + "`";
}

std::string not_local_text(std::string_view name) {
  return "`" + std::string(name) + "` is not allowed for pages from outside the application";
}

std::string unavailable_text(std::string_view operation) {
  return "`" + std::string(operation) + "` is not available in this shell";
}

}  // namespace pavrin::shell
