#include "net/http_error.h"

#include <cstddef>

namespace pavrin {
namespace {

constexpr std::size_t kMaxErrorChars = 160;

// Byte length of the first `chars` UTF-8 characters of `text` (continuation bytes do not
// start a character).
std::size_t prefix_bytes(const std::string& text, std::size_t chars) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) != 0x80) {
      if (seen == chars) return i;
      ++seen;
    }
  }
  return text.size();
}

}  // namespace

std::string http_error_text(const HttpError& error) {
  if (error.is_timeout()) return "timeout";
  if (error.is_connect()) return "connect";
  return error.description.substr(0, prefix_bytes(error.description, kMaxErrorChars));
}

}  // namespace pavrin
