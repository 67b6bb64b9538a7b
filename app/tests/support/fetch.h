#pragma once
// One GET with libcurl, the way a browser behind the proxy settings would make it.

#include <curl/curl.h>

#include <string>

namespace pavrin::testing {

struct FetchResult {
  CURLcode code = CURLE_FAILED_INIT;
  long status = 0;
  std::string body;
};

// GET `url` through `proxy` ("http://127.0.0.1:port", "socks5h://…", or "" for none),
// trusting `ca_file` when given. A server that never answers fails after 20 seconds.
[[nodiscard]] FetchResult fetch_via(const std::string& url, const std::string& proxy,
                                    const std::string& ca_file = {});

}  // namespace pavrin::testing
