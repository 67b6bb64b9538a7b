#pragma once
// The bridge's wire form: what a page sends and the texts the shell answers with.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pavrin/result.h"

namespace pavrin::shell {

struct PageMessage {
  std::string name;     // an application command, or a shell operation "family:operation"
  nlohmann::json args;  // {} when the page gave none
};

// Where the window's own pages are served from: the interface files' scheme and host.
inline constexpr std::string_view kAppOrigin = "pavrin://localhost/";

// A document at `uri` is one of the application's own pages; only these reach the native side.
[[nodiscard]] bool is_app_page(std::string_view uri) noexcept;

// The page sends {"cmd": name, "args": value} as JSON text.
[[nodiscard]] Result<PageMessage> parse_page_message(std::string_view text);

[[nodiscard]] bool is_shell_operation(std::string_view name) noexcept;

// The text handed to the page's promise: {"ok":true,"value":V} or {"ok":false,"error":E},
// where `json_text` is V or E already written as JSON.
[[nodiscard]] std::string page_answer(bool ok, std::string_view json_text);

// The bridge channel names each call with a short text of its own; longer ones are refused.
[[nodiscard]] bool is_call_id(std::string_view id) noexcept;

// The script that hands an answer to the bridge channel's call `id`, run in the channel's world.
[[nodiscard]] std::string answer_script(std::string_view id, bool ok, std::string_view json_text);

[[nodiscard]] std::string unknown_command_text(std::string_view name);
[[nodiscard]] std::string refused_text(std::string_view operation, std::string_view window);
[[nodiscard]] std::string not_local_text(std::string_view name);
[[nodiscard]] std::string unavailable_text(std::string_view operation);

}  // namespace pavrin::shell
