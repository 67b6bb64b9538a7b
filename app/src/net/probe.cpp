#include "net/probe.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

namespace pavrin {
namespace {

using Clock = std::chrono::steady_clock;

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

bool mentions(const std::string& text, std::string_view word) {
  return text.find(word) != std::string::npos;
}

// The first word of a connection-probe failure.
std::string_view probe_failure_class(const HttpError& error) {
  const std::string text = lower_ascii(error.description);
  if (mentions(text, "dns") || mentions(text, "no such host") ||
      mentions(text, "failed to lookup")) {
    return "dns_resolution";
  }
  if (error.is_timeout()) return "probe_timeout_stage_unknown";
  if (mentions(text, "tls") || mentions(text, "certificate")) return "tls_transport";
  if (error.is_connect()) return "proxy_or_transport_connect";
  return "proxy_probe_failed";
}

}  // namespace

std::uint32_t elapsed_ms(Clock::duration elapsed) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  if (ms <= 0) return 0;
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint64_t>(ms) > kMax ? kMax : static_cast<std::uint32_t>(ms);
}

Result<HttpClient, HttpError> build_http_client(
    bool via_proxy, std::uint16_t socks_port,
    std::optional<std::chrono::milliseconds> total_timeout, const std::string& trusted_ca_file) {
  HttpClientConfig config = user_agent({});
  config.total_timeout = total_timeout;
  config.proxy = via_proxy ? HttpProxy::local_socks(socks_port) : HttpProxy::client_default();
  config.test_ca_file = trusted_ca_file;
  auto client = HttpClient::build(config);
  if (client.ok() || via_proxy) return client;
  HttpClientConfig fallback;
  fallback.test_ca_file = trusted_ca_file;
  return HttpClient::build(fallback);
}

std::string probe_failure_text(const HttpError& error) {
  std::string text(probe_failure_class(error));
  text += "; path=SOCKS->HTTPS; cause not attributed to server or firewall";
  return text;
}

std::string https_probe_failure_text(const HttpError& error) {
  if (error.is_timeout()) return "probe timeout";
  if (error.is_connect()) return "SOCKS/transport connection failed";
  return "HTTPS probe failed";
}

ProbeResult probe_via_proxy_blocking(std::uint16_t socks_port, std::chrono::milliseconds limit,
                                     const OutsideServices& services) {
  auto client = build_http_client(true, socks_port, limit, services.ca_file);
  if (!client) return unexpected(probe_failure_text(client.error()));
  const auto start = Clock::now();
  auto answer =
      client->get(services.probe_endpoints[0] + std::string(kProbePath), {}, BodyMode::kSkip);
  if (!answer) return unexpected(probe_failure_text(answer.error()));
  if (answer->status < 200 || answer->status > 299) {
    return unexpected("proxy_probe_http_status=" + std::to_string(answer->status));
  }
  return elapsed_ms(answer->headers_at - start);
}

ProbeResult https_probe_blocking(HttpClient& client, const std::string& url) {
  const auto start = Clock::now();
  auto answer = client.get(url, {{"cache-control", "no-cache"}}, BodyMode::kRead);
  if (!answer) return unexpected(https_probe_failure_text(answer.error()));
  if (answer->status != 204)
    return unexpected("probe HTTP status " + std::to_string(answer->status));
  if (answer->body_error) return unexpected(std::string("probe response interrupted"));
  return elapsed_ms(Clock::now() - start);
}

asio::awaitable<ProbeResult> probe_via_proxy(Runtime& runtime, std::uint16_t socks_port,
                                             std::chrono::milliseconds limit,
                                             OutsideServices services) {
  auto job = [socks_port, limit, services = std::move(services)] {
    return probe_via_proxy_blocking(socks_port, limit, services);
  };
  co_return co_await runtime.run_blocking(std::move(job));
}

asio::awaitable<bool> probe_connection(Runtime& runtime, std::uint16_t socks_port,
                                       std::chrono::milliseconds limit, OutsideServices services) {
  const ProbeResult result =
      co_await probe_via_proxy(runtime, socks_port, limit, std::move(services));
  co_return result.ok();
}

asio::awaitable<ProbeResult> https_probe(Runtime& runtime, HttpClient& client, std::string url) {
  auto job = [&client, url = std::move(url)] { return https_probe_blocking(client, url); };
  co_return co_await runtime.run_blocking(std::move(job));
}

}  // namespace pavrin
