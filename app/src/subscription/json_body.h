#pragma once
// The answer body as one JSON value, with bounded nesting.

#include <cstddef>
#include <string_view>

#include "pavrin/result.h"
#include "pavrin/strict_json.h"

namespace pavrin {

inline constexpr std::size_t kMaxBodyJsonDepth = 128;

// The value, or a printable description of why the body is not one JSON value.
[[nodiscard]] Result<Json> decode_json_body(std::string_view body,
                                            std::size_t max_depth = kMaxBodyJsonDepth);

}  // namespace pavrin
