#pragma once
// The shape of a tunnel document as sing-box decodes it: the members the helper writes, their
// types, and the tags that tie DNS servers, outbounds and rules together.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace standin {

// None when the document has the expected shape; otherwise where and what is wrong.
[[nodiscard]] std::optional<std::string> config_shape_error(const nlohmann::json& document);

}  // namespace standin
