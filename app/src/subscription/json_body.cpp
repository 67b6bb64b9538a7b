#include "subscription/json_body.h"

#include <string>

namespace pavrin {
namespace {

// Offset of the first bracket nested deeper than `max_depth`, outside strings.
std::optional<std::size_t> too_deep_at(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

// Collects the parser's message without building a value.
struct ErrorOnly : nlohmann::json_sax<Json> {
  std::string message;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    message = ex.what();
    return false;
  }
};

// The parser's words up to where it quotes the input, printable ASCII only.
std::string describe(std::string message) {
  if (const auto quote = message.find("; last read"); quote != std::string::npos) {
    message.resize(quote);
  }
  if (message.starts_with("[json.exception.")) {
    if (const auto close = message.find("] "); close != std::string::npos) {
      message.erase(0, close + 2);
    }
  }
  for (char& c : message) {
    if (c < 0x20 || c > 0x7e) c = '?';
  }
  return "error decoding response body: " + message;
}

}  // namespace

Result<Json> decode_json_body(std::string_view body, std::size_t max_depth) {
  if (const auto at = too_deep_at(body, max_depth)) {
    return unexpected("error decoding response body: nested deeper than " +
                      std::to_string(max_depth) + " levels at byte " + std::to_string(*at + 1));
  }
  Json value = Json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (!value.is_discarded()) return value;
  ErrorOnly sax;
  Json::sax_parse(body.begin(), body.end(), &sax);
  return unexpected(describe(sax.message.empty() ? "invalid JSON" : sax.message));
}

}  // namespace pavrin
