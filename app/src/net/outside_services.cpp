#include "net/outside_services.h"

#include <cstdlib>
#include <utility>

#include "pavrin/record_reader.h"
#include "pavrin/strict_json.h"
#include "store/read_file.h"

namespace pavrin {
namespace {

constexpr std::string_view kFields[] = {"probe_endpoints", "geo_primary", "geo_fallback", "ca_file",
                                        "reachability_targets"};

// "https://" and a host, without the trailing "/" (the paths bring their own).
Result<std::string> read_base_url(const Json& v) {
  auto text = read_string(v);
  if (!text) return text;
  std::string url = std::move(text).value();
  while (url.ends_with('/')) url.pop_back();
  if (!url.starts_with("https://") || url.size() == std::string_view("https://").size()) {
    return unexpected("invalid value: \"" + url + "\", expected an https:// base URL");
  }
  if (url.find_first_of("?# \t\r\n") != std::string::npos) {
    return unexpected("invalid value: \"" + url + "\", expected a base URL without query");
  }
  return url;
}

Result<std::array<std::string, 2>> read_probe_endpoints(const Json& v) {
  if (!v.is_array() || v.size() != 2) {
    return unexpected(invalid_type(v, "a list of two base URLs"));
  }
  std::array<std::string, 2> out;
  for (std::size_t i = 0; i < 2; ++i) {
    auto url = read_base_url(v[i]);
    if (!url) return unexpected(url.error());
    out[i] = std::move(url).value();
  }
  return out;
}

Result<std::array<std::string, 3>> read_reachability_targets(const Json& v) {
  if (!v.is_array() || v.size() != 3) {
    return unexpected(invalid_type(v, "a list of three host:port texts"));
  }
  std::array<std::string, 3> out;
  for (std::size_t i = 0; i < 3; ++i) {
    auto text = read_string(v[i]);
    if (!text) return unexpected(text.error());
    if (!split_host_port(*text)) {
      return unexpected("invalid value: \"" + *text + "\", expected host:port");
    }
    out[i] = std::move(text).value();
  }
  return out;
}

}  // namespace

std::optional<HostPort> split_host_port(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty() || port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (const char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port == 0 || port > 65535) return std::nullopt;
  return HostPort{std::string(host), static_cast<std::uint16_t>(port)};
}

Result<OutsideServices> outside_services_from_text(std::string_view text) {
  auto doc = parse_strict_json(skip_utf8_bom(text));
  if (!doc) return unexpected(doc.error());
  if (!doc->value.is_object()) return unexpected(invalid_type(doc->value, "a map"));
  auto rec = RecordReader::open(doc->value, "struct OutsideServices", kFields, &doc->duplicates);
  if (!rec) return unexpected(rec.error());
  OutsideServices s;
  const Status read =
      first_failure({rec->take_if_given(0, read_probe_endpoints, s.probe_endpoints),
                     rec->take_if_given(1, read_base_url, s.geo_primary),
                     rec->take_if_given(2, read_base_url, s.geo_fallback),
                     rec->take_if_given(3, read_string, s.ca_file),
                     rec->take_if_given(4, read_reachability_targets, s.reachability_targets)});
  if (!read) return unexpected(read.error());
  return s;
}

Result<OutsideServices> outside_services_from_environment() {
  const char* path = std::getenv(std::string(kOutsideServicesVariable).c_str());
  if (path == nullptr || *path == '\0') return OutsideServices{};
  const std::string where = std::string(kOutsideServicesVariable) + " (" + path + "): ";
  auto text = read_file(path);
  if (!text) return unexpected(where + text.error());
  auto services = outside_services_from_text(*text);
  if (!services) return unexpected(where + services.error());
  return services;
}

}  // namespace pavrin
