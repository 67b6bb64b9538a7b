#pragma once
// Proving a path with tiny HTTPS requests: the HTTP client factory of the connection engine,
// the connection probe through the local SOCKS port with its failure classes, and the
// latency probe of the latency round. Every call builds its own client; nothing here touches
// shared state. The asynchronous calls run the exchange on the runtime's blocking pool.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "net/http_client.h"
#include "net/outside_services.h"
#include "pavrin/result.h"
#include "runtime/runtime.h"

namespace pavrin {

// Elapsed milliseconds, or a failure text.
using ProbeResult = Result<std::uint32_t, std::string>;

inline constexpr std::string_view kProbePath = "/generate_204";

// Whole milliseconds, saturating at the largest unsigned 32-bit value (negative: 0).
[[nodiscard]] std::uint32_t elapsed_ms(std::chrono::steady_clock::duration elapsed);

// The application's user agent and, when given, the total time limit; with `via_proxy`
// every request goes through "socks5h://127.0.0.1:{socks_port}". A direct client whose
// settings cannot be applied falls back to the default configuration; a proxied one never
// does (it would leave the tunnel), so building it can fail. `trusted_ca_file`: see
// OutsideServices::ca_file.
[[nodiscard]] Result<HttpClient, HttpError> build_http_client(
    bool via_proxy, std::uint16_t socks_port,
    std::optional<std::chrono::milliseconds> total_timeout,
    const std::string& trusted_ca_file = {});

// The connection probe's failure text for a request that got no answer:
// "{class}; path=SOCKS->HTTPS; cause not attributed to server or firewall".
[[nodiscard]] std::string probe_failure_text(const HttpError& error);

// The latency probe's failure text for a request that got no answer.
[[nodiscard]] std::string https_probe_failure_text(const HttpError& error);

// GET the first probe endpoint's "/generate_204" through the local SOCKS port; any 2xx
// succeeds with the time until the status line and headers arrived (the body is not read).
[[nodiscard]] asio::awaitable<ProbeResult> probe_via_proxy(Runtime& runtime,
                                                           std::uint16_t socks_port,
                                                           std::chrono::milliseconds limit,
                                                           OutsideServices services);

// probe_via_proxy reduced to whether it answered.
[[nodiscard]] asio::awaitable<bool> probe_connection(Runtime& runtime, std::uint16_t socks_port,
                                                     std::chrono::milliseconds limit,
                                                     OutsideServices services);

// GET `url` with "Cache-Control: no-cache" on `client`; only 204 succeeds, with the time
// until the whole body was read. `client` must outlive the call.
[[nodiscard]] asio::awaitable<ProbeResult> https_probe(Runtime& runtime, HttpClient& client,
                                                       std::string url);

// The same, blocking the calling thread.
[[nodiscard]] ProbeResult https_probe_blocking(HttpClient& client, const std::string& url);
[[nodiscard]] ProbeResult probe_via_proxy_blocking(std::uint16_t socks_port,
                                                   std::chrono::milliseconds limit,
                                                   const OutsideServices& services);

}  // namespace pavrin
