#include "pavrin/app_routes.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "pavrin/utf8.h"

namespace pavrin {
namespace {

// Decodes one UTF-8 sequence at s[i] (the text comes from a validated JSON string).
std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]) & 0x3Fu; };
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  if ((b0 & 0xE0) == 0xC0 && i + 1 < s.size()) {
    len = 2;
    return ((b0 & 0x1Fu) << 6) | cont(1);
  }
  if ((b0 & 0xF0) == 0xE0 && i + 2 < s.size()) {
    len = 3;
    return ((b0 & 0x0Fu) << 12) | (cont(1) << 6) | cont(2);
  }
  if ((b0 & 0xF8) == 0xF0 && i + 3 < s.size()) {
    len = 4;
    return ((b0 & 0x07u) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
  }
  len = 1;
  return 0xFFFD;
}

bool has_forbidden_character(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    const std::uint32_t c = decode_at(s, i, len);
    i += len;
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
    if (c == '"' || c == '*' || c == '?' || c == '<' || c == '>' || c == '|') return true;
  }
  return false;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool valid_display_path(const Json* v) {
  if (v == nullptr || !v->is_string()) return false;
  const auto& s = v->get_ref<const std::string&>();
  return !s.empty() && s.size() <= kMaxAppRouteValueBytes && s.front() == '/';
}

const Json* member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

Json default_app_routes() {
  return Json{{"enabled", false}, {"entries", Json::array()}, {"mode", "bypass"}};
}

Result<Json> sanitize_app_routes(const Json& value) {
  if (value.is_null()) return default_app_routes();

  const Json* enabled = value.is_object() ? member(value, "enabled") : nullptr;
  if (enabled == nullptr || !enabled->is_boolean()) {
    return unexpected("app_routes: invalid enabled");
  }
  const Json* mode = member(value, "mode");
  if (mode == nullptr || !mode->is_string() || (*mode != "only" && *mode != "bypass")) {
    return unexpected("app_routes: invalid mode");
  }
  const Json* entries = member(value, "entries");
  if (entries == nullptr || !entries->is_array()) {
    return unexpected("app_routes: invalid entries");
  }
  if (entries->size() > kMaxAppRouteEntries) {
    return unexpected("app_routes: maximum 256 entries");
  }

  Json taken = Json::array();
  for (const Json& element : *entries) {
    const Json* kind = element.is_object() ? member(element, "kind") : nullptr;
    if (kind == nullptr || !kind->is_string()) return unexpected("app_routes: invalid kind");
    const Json* raw = member(element, "value");
    if (raw == nullptr || !raw->is_string()) return unexpected("app_routes: invalid value");

    const std::string_view text = trim_unicode_white_space(raw->get_ref<const std::string&>());
    if (text.empty() || text.size() > kMaxAppRouteValueBytes || has_forbidden_character(text)) {
      return unexpected("app_routes: invalid executable name or absolute path");
    }
    const auto& k = kind->get_ref<const std::string&>();
    const bool path_ok = k == "path" && text.front() == '/';
    const bool name_ok = k == "name" && text.find_first_of("\\/:") == std::string_view::npos;
    if (!path_ok && !name_ok) return unexpected("app_routes: invalid match type or path");

    bool duplicate = false;
    for (const Json& e : taken) {
      if (e["kind"] == k &&
          equal_ignoring_ascii_case(e["value"].get_ref<const std::string&>(), text)) {
        duplicate = true;
        break;
      }
    }
    if (duplicate) continue;

    Json entry{{"kind", k}, {"value", std::string(text)}};
    if (const Json* dp = member(element, "display_path"); valid_display_path(dp)) {
      entry["display_path"] = *dp;
    }
    taken.push_back(std::move(entry));
  }

  if (enabled->get<bool>() && taken.empty()) {
    return unexpected("app_routes: select at least one application");
  }
  return Json{{"enabled", *enabled}, {"entries", std::move(taken)}, {"mode", *mode}};
}

}  // namespace pavrin
