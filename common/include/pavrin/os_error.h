#pragma once
// Operating-system failures as text: the system's description of the error number followed
// by " (os error N)", e.g. "No such file or directory (os error 2)".

#include <string>

namespace pavrin {

[[nodiscard]] std::string os_error_text(int error_number);

}  // namespace pavrin
