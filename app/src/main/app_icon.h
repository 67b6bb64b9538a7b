#pragma once
// The application's default window icon (PNG), compiled in; the tray shows it.

#include <string_view>

namespace pavrin {

[[nodiscard]] std::string_view app_icon_png();

}  // namespace pavrin
