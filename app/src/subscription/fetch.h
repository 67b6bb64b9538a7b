#pragma once
// Downloading the subscription: the link is checked, "{link}/json" is asked for with the
// device headers, and the answer becomes a `Subscription`.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "macos/device.h"
#include "net/http_client.h"
#include "pavrin/result.h"
#include "store/subscription.h"
#include "subscription/subscription_error.h"

namespace pavrin {

// Limits of one download; the defaults are the application's, tests shrink them.
struct FetchOptions {
  std::chrono::milliseconds total_timeout{25'000};
  std::chrono::milliseconds connect_timeout{10'000};
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
  // Test-only: see HttpClientConfig::test_ca_file. Empty in the application.
  std::string test_ca_file;
};

// Blocks until the download ends (the runtime runs it on its blocking pool). Without
// `socks_port` the request goes straight to the service, ignoring every proxy setting;
// with it, through "socks5h://127.0.0.1:{port}". Touches no shared state.
[[nodiscard]] Result<Subscription, SubscriptionError> fetch_subscription(
    std::string_view link, std::optional<std::uint16_t> socks_port, const DeviceInfo& device,
    const FetchOptions& options = {});

// The answer to "{url}/json" as a `Subscription` (`url` is the normalised link, `now` the
// Unix time of the download).
[[nodiscard]] Result<Subscription, SubscriptionError> read_subscription_answer(
    const std::string& url, const HttpResponse& answer, std::int64_t now);

// The account figures from the answer headers; unreadable headers take their defaults.
[[nodiscard]] SubInfo sub_info_from_headers(const HttpHeaders& headers, std::int64_t updated_at);

}  // namespace pavrin
