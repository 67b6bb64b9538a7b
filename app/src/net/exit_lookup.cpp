#include "net/exit_lookup.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <utility>

#include "net/probe.h"

namespace pavrin {
namespace {

constexpr std::chrono::milliseconds kLookupLimit{8000};

const Json* member(const Json& answer, const char* key) {
  if (!answer.is_object()) return nullptr;
  const auto it = answer.find(key);
  return it == answer.end() ? nullptr : &*it;
}

std::string text_member(const Json& answer, const char* key) {
  const Json* m = member(answer, key);
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}

// Coordinates are finite; anything else reads as 0.
double number_member(const Json& answer, const char* key) {
  const Json* m = member(answer, key);
  const double value = m != nullptr && m->is_number() ? m->get<double>() : 0.0;
  return std::isfinite(value) ? value : 0.0;
}

// A decimal number taking the whole piece (an optional sign, digits, a point, an exponent);
// 0 for anything else, white space and non-finite values included.
double decimal_or_zero(std::string_view piece) {
  std::string_view digits = piece;
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    if (digits.starts_with('-')) return 0.0;
  }
  double value = 0.0;
  const char* end = digits.data() + digits.size();
  const auto [stop, ec] = std::from_chars(digits.data(), end, value, std::chars_format::general);
  if (ec != std::errc() || stop != end || !std::isfinite(value)) return 0.0;
  return value;
}

// The answer's JSON, or none when the request, its body or the JSON failed; the status does
// not matter.
std::optional<Json> ask(HttpClient& client, const std::string& url) {
  auto answer = client.get(url, {}, BodyMode::kRead);
  if (!answer || answer->body_error) return std::nullopt;
  Json value = Json::parse(answer->body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace

std::string geo_primary_query(std::string_view lang) {
  const std::string_view param = lang == "ru" ? "ru" : "en";
  return "/?lang=" + std::string(param) + "&fields=success,ip,country_code,city,latitude,longitude";
}

std::optional<GeoInfo> geo_from_primary(const Json& answer) {
  const Json* success = member(answer, "success");
  if (success == nullptr || !success->is_boolean() || !success->get<bool>()) return std::nullopt;
  return GeoInfo{text_member(answer, "ip"), text_member(answer, "country_code"),
                 text_member(answer, "city"), number_member(answer, "latitude"),
                 number_member(answer, "longitude")};
}

GeoInfo geo_from_fallback(const Json& answer) {
  GeoInfo geo{text_member(answer, "ip"), text_member(answer, "country"),
              text_member(answer, "city"), 0.0, 0.0};
  const Json* loc = member(answer, "loc");
  const std::string text = loc != nullptr && loc->is_string() ? loc->get<std::string>() : "0,0";
  const std::size_t comma = text.find(',');
  const std::string_view whole(text);
  geo.lat = decimal_or_zero(whole.substr(0, comma));
  if (comma != std::string::npos) {
    const std::size_t next = text.find(',', comma + 1);
    geo.lon = decimal_or_zero(whole.substr(
        comma + 1, next == std::string::npos ? std::string_view::npos : next - comma - 1));
  }
  return geo;
}

std::optional<GeoInfo> lookup_exit_ip_blocking(std::string_view lang, bool via_proxy,
                                               std::uint16_t socks_port,
                                               const OutsideServices& services) {
  auto client = build_http_client(via_proxy, socks_port, kLookupLimit, services.ca_file);
  if (!client) return std::nullopt;
  if (auto first = ask(*client, services.geo_primary + geo_primary_query(lang))) {
    if (auto geo = geo_from_primary(*first)) return geo;
  }
  auto second = ask(*client, services.geo_fallback + "/json");
  if (!second) return std::nullopt;
  return geo_from_fallback(*second);
}

asio::awaitable<std::optional<GeoInfo>> lookup_exit_ip(Runtime& runtime, std::string lang,
                                                       bool via_proxy, std::uint16_t socks_port,
                                                       OutsideServices services) {
  auto job = [lang = std::move(lang), via_proxy, socks_port, services = std::move(services)] {
    return lookup_exit_ip_blocking(lang, via_proxy, socks_port, services);
  };
  co_return co_await runtime.run_blocking(std::move(job));
}

}  // namespace pavrin
