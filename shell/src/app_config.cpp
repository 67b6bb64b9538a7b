#include "pavrin/shell/app_config.h"

#include <algorithm>

#include "pavrin/strict_json.h"

namespace pavrin::shell {
namespace {

using Json = nlohmann::json;

Result<std::string> string_at(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end()) return unexpected(std::string("app config: missing `") + key + "`");
  if (!it->is_string()) return unexpected(std::string("app config: `") + key + "` is not text");
  return it->get<std::string>();
}

Result<std::vector<std::string>> strings_at(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end()) return unexpected(std::string("app config: missing `") + key + "`");
  if (!it->is_array()) return unexpected(std::string("app config: `") + key + "` is not a list");
  std::vector<std::string> out;
  for (const Json& v : *it) {
    if (!v.is_string())
      return unexpected(std::string("app config: `") + key + "` holds a non-text");
    out.push_back(v.get<std::string>());
  }
  return out;
}

Result<Permissions> read_permissions(const Json& p) {
  if (!p.is_object()) return unexpected("app config: `permissions` is not an object");
  Permissions out;
  auto windows = strings_at(p, "windows");
  if (!windows) return unexpected(windows.error());
  out.windows = std::move(*windows);
  const auto local = p.find("local_pages_only");
  if (local == p.end() || !local->is_boolean()) {
    return unexpected("app config: `local_pages_only` must be true or false");
  }
  out.local_pages_only = local->get<bool>();
  const auto allow = p.find("allow");
  if (allow == p.end() || !allow->is_object()) {
    return unexpected("app config: `allow` must map families to operations");
  }
  for (const auto& [family, ops] : allow->items()) {
    auto names = strings_at(*allow, family.c_str());
    if (!names) return unexpected(names.error());
    for (const std::string& op : *names) {
      if (!out.operations.insert(family + ":" + op).second) {
        return unexpected("app config: operation `" + family + ":" + op + "` given twice");
      }
    }
  }
  auto urls = strings_at(p, "opener_urls");
  if (!urls) return unexpected(urls.error());
  out.opener_urls = std::move(*urls);
  return out;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) noexcept {
  // Greedy match with one backtrack point: linear enough for short URL patterns.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool Permissions::allows(std::string_view window, bool local_page,
                         std::string_view operation) const {
  if (local_pages_only && !local_page) return false;
  if (std::find(windows.begin(), windows.end(), window) == windows.end()) return false;
  return operations.find(operation) != operations.end();
}

bool Permissions::url_allowed(std::string_view url) const {
  return std::any_of(opener_urls.begin(), opener_urls.end(),
                     [&](const std::string& pattern) { return glob_match(pattern, url); });
}

Result<AppConfig> parse_app_config(std::string_view json_text) {
  auto doc = parse_strict_json(json_text);
  if (!doc) return unexpected("app config: " + doc.error());
  if (!doc->duplicates.at.empty()) {
    const auto& [where, keys] = *doc->duplicates.at.begin();
    return unexpected("app config: key `" + keys.front() + "` given twice at `" + where + "`");
  }
  const Json& root = doc->value;
  if (!root.is_object()) return unexpected("app config: not an object");

  AppConfig c;
  for (auto [field, key] :
       {std::pair{&c.product_name, "product_name"}, std::pair{&c.version, "version"},
        std::pair{&c.identifier, "identifier"}, std::pair{&c.description, "description"}}) {
    auto v = string_at(root, key);
    if (!v) return unexpected(v.error());
    *field = std::move(*v);
  }
  if (c.product_name.empty() || c.version.empty() || c.identifier.empty()) {
    return unexpected("app config: name, version and identifier must not be empty");
  }
  auto authors = strings_at(root, "authors");
  if (!authors) return unexpected(authors.error());
  c.authors = std::move(*authors);

  const auto bundle = root.find("bundle");
  if (bundle == root.end() || !bundle->is_object()) {
    return unexpected("app config: `bundle` is not an object");
  }
  auto icons = strings_at(*bundle, "icons");
  if (!icons) return unexpected(icons.error());
  c.bundle_icons = std::move(*icons);
  auto min_system = string_at(*bundle, "minimum_system_version");
  if (!min_system) return unexpected(min_system.error());
  c.minimum_system_version = std::move(*min_system);

  const auto updater = root.find("updater");
  if (updater == root.end() || !updater->is_object()) {
    return unexpected("app config: `updater` is not an object");
  }
  c.updater = *updater;

  const auto security = root.find("security");
  if (security == root.end() || !security->is_object()) {
    return unexpected("app config: `security` is not an object");
  }
  const auto csp = security->find("csp");
  if (csp != security->end() && !csp->is_null()) {
    if (!csp->is_string()) return unexpected("app config: `csp` is not text");
    c.content_security_policy = csp->get<std::string>();
  }

  const auto perms = root.find("permissions");
  if (perms == root.end()) return unexpected("app config: missing `permissions`");
  auto p = read_permissions(*perms);
  if (!p) return unexpected(p.error());
  c.permissions = std::move(*p);
  return c;
}

}  // namespace pavrin::shell
