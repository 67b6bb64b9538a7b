#include "subscription/header_values.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "pavrin/utf8.h"

namespace pavrin {
namespace {

constexpr std::string_view kBase64Prefix = "base64:";

std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const std::size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

constexpr std::array<std::int8_t, 256> base64_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return t;
}

// Standard alphabet, "=" padding required, no bits set past the data.
std::optional<std::string> decode_canonical_base64(std::string_view in) {
  static constexpr auto kTable = base64_table();
  if (in.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!in.empty() && in.back() == '=') padding = (in[in.size() - 2] == '=') ? 2 : 1;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    const std::size_t data_chars = last ? 4 - padding : 4;
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      std::int8_t v = 0;
      if (k < data_chars) {
        v = kTable[static_cast<unsigned char>(in[i + k])];
        if (v < 0) return std::nullopt;
      }
      group = (group << 6) | static_cast<std::uint32_t>(v);
    }
    out += static_cast<char>((group >> 16) & 0xFF);
    if (data_chars == 4) {
      out += static_cast<char>((group >> 8) & 0xFF);
      out += static_cast<char>(group & 0xFF);
    } else if (data_chars == 3) {
      if ((group & 0xFF) != 0) return std::nullopt;
      out += static_cast<char>((group >> 8) & 0xFF);
    } else if ((group & 0xFFFF) != 0) {
      return std::nullopt;
    }
  }
  return out;
}

std::optional<std::uint32_t> parse_decimal_u32(std::string_view text) {
  const auto v = parse_decimal_u64(text);
  if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

bool equals_true_ignoring_case(std::string_view value) {
  constexpr std::string_view kTrue = "true";
  if (value.size() != kTrue.size()) return false;
  for (std::size_t i = 0; i < kTrue.size(); ++i) {
    char c = value[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != kTrue[i]) return false;
  }
  return true;
}

}  // namespace

bool is_readable_header_value(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 32 || b > 126)) return false;
  }
  return true;
}

std::string decode_base64_prefixed(std::string_view value) {
  if (value.size() < kBase64Prefix.size() || !value.starts_with(kBase64Prefix)) {
    return std::string(value);
  }
  auto decoded = decode_canonical_base64(trim_ascii(value.substr(kBase64Prefix.size())));
  if (!decoded || !is_valid_utf8(*decoded)) return {};
  return std::move(*decoded);
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> parse_decimal_i64(std::string_view text) {
  std::string_view digits = text;
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    digits = text;
  } else if (text.starts_with('-')) {
    digits = text.substr(1);
  }
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

TrafficFigures parse_subscription_userinfo(std::string_view value) {
  TrafficFigures figures;
  while (true) {
    const std::size_t semicolon = value.find(';');
    const std::string_view piece = trim_ascii(value.substr(0, semicolon));
    const std::size_t eq = piece.find('=');
    const std::string_view key = piece.substr(0, eq);
    const std::string_view number =
        eq == std::string_view::npos ? std::string_view() : trim_ascii(piece.substr(eq + 1));
    if (key == "upload") {
      figures.upload = parse_decimal_u64(number).value_or(0);
    } else if (key == "download") {
      figures.download = parse_decimal_u64(number).value_or(0);
    } else if (key == "total") {
      figures.total = parse_decimal_u64(number).value_or(0);
    } else if (key == "expire") {
      figures.expire = parse_decimal_i64(number);
    }
    if (semicolon == std::string_view::npos) break;
    value.remove_prefix(semicolon + 1);
  }
  return figures;
}

std::uint32_t parse_update_interval(std::string_view value) {
  const std::uint32_t hours =
      parse_decimal_u32(trim_ascii(value)).value_or(kDefaultUpdateIntervalHours);
  return std::clamp<std::uint32_t>(hours, 1, 48);
}

bool reports_device_limit(const HttpHeaders& headers) {
  for (const HttpHeader& h : headers) {
    if (!contains(h.name, "hwid")) continue;
    if (!contains(h.name, "max") && !contains(h.name, "reached") && !contains(h.name, "exceed")) {
      continue;
    }
    if (equals_true_ignoring_case(h.value)) return true;
  }
  return false;
}

}  // namespace pavrin
