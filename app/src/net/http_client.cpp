#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <new>
#include <string>
#include <utility>

namespace pavrin {
namespace {

// Bounds the header block of one answer; libcurl bounds each line on its own.
constexpr std::size_t kMaxHeaderBytes = 256 * 1024;
constexpr long kMaxRedirects = 10;

void ensure_curl_initialised() {
  // libcurl's global set-up runs once, before the first handle.
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)init;
}

char lower_char(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower_char(x) == lower_char(y);
         });
}

bool is_ows(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
  return s;
}

// Descriptions may quote what a peer sent; keep them printable ASCII.
std::string printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c < 0x20 || c > 0x7e) c = '?';
  }
  return out;
}

// libcurl follows every 3xx answer that names a non-empty Location.
bool is_followed(long status, bool has_location) {
  return status >= 300 && status <= 399 && has_location;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// What one request collects from libcurl's callbacks.
struct Exchange {
  BodyMode body_mode = BodyMode::kRead;
  std::size_t max_body = 0;
  const BodySink* sink = nullptr;
  bool stopped_by_sink = false;
  HttpResponse response;
  bool have_location = false;
  bool block_ended = false;     // the blank line after this answer's headers has come
  bool answer_arrived = false;  // the final status line and headers are in
  bool stopped_after_headers = false;
  bool headers_too_large = false;
  bool body_too_large = false;
  bool out_of_memory = false;
  std::size_t header_bytes = 0;

  // Returns false to stop the transfer.
  bool on_header_line(std::string_view line) {
    header_bytes += line.size();
    if (header_bytes > kMaxHeaderBytes) {
      headers_too_large = true;
      return false;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new answer: an interim one, a redirect, or the final one.
      response.headers.clear();
      response.status = 0;
      have_location = false;
      block_ended = false;
      const std::size_t space = line.find(' ');
      if (space != std::string_view::npos && line.size() >= space + 4) {
        unsigned status = 0;
        for (std::size_t i = space + 1; i < space + 4; ++i) {
          const char c = line[i];
          if (c < '0' || c > '9') return true;
          status = status * 10 + static_cast<unsigned>(c - '0');
        }
        response.status = static_cast<std::uint16_t>(status);
      }
      return true;
    }
    // Trailer fields after a chunked body are not the answer's headers.
    if (block_ended) return true;
    if (line.empty()) {
      block_ended = true;
      const bool interim = response.status < 200;
      if (interim || is_followed(response.status, have_location)) return true;
      answer_arrived = true;
      response.headers_at = std::chrono::steady_clock::now();
      if (body_mode == BodyMode::kSkip) {
        stopped_after_headers = true;
        return false;
      }
      if (sink != nullptr && sink->on_answer && !sink->on_answer(response)) {
        stopped_by_sink = true;
        return false;
      }
      return true;
    }
    if (is_ows(line.front())) {
      // An obsolete folded line continues the previous value.
      if (!response.headers.empty()) {
        std::string& value = response.headers.back().value;
        const std::string_view more = trim_ows(line);
        if (!more.empty()) {
          if (!value.empty()) value += ' ';
          value.append(more);
        }
      }
      return true;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return true;
    HttpHeader header;
    header.name.reserve(colon);
    for (char c : line.substr(0, colon)) header.name += lower_char(c);
    header.value = std::string(trim_ows(line.substr(colon + 1)));
    if (header.name == "location" && !header.value.empty()) have_location = true;
    response.headers.push_back(std::move(header));
    return true;
  }

  bool on_body(std::string_view data) {
    if (sink != nullptr) {
      if (sink->on_chunk && !sink->on_chunk(data)) {
        stopped_by_sink = true;
        return false;
      }
      return true;
    }
    if (response.body.size() + data.size() > max_body) {
      body_too_large = true;
      return false;
    }
    response.body.append(data);
    return true;
  }
};

// Hands libcurl's bytes to `step`; no exception may reach libcurl. 0 stops the transfer.
size_t deliver(void* user, bool (Exchange::*step)(std::string_view), char* data, size_t n) {
  auto* exchange = static_cast<Exchange*>(user);
  try {
    return (exchange->*step)(std::string_view(data, n)) ? n : 0;
  } catch (const std::bad_alloc&) {
    exchange->out_of_memory = true;
    return 0;
  }
}

extern "C" size_t on_header(char* data, size_t size, size_t count, void* user) {
  return deliver(user, &Exchange::on_header_line, data, size * count);
}

extern "C" size_t on_write(char* data, size_t size, size_t count, void* user) {
  return deliver(user, &Exchange::on_body, data, size * count);
}

// Failures of the TLS handshake, certificate checks included.
bool is_tls_failure(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
      return true;
    default:
      return false;
  }
}

HttpErrorKind kind_of(CURLcode code) {
  if (code == CURLE_OPERATION_TIMEDOUT) return HttpErrorKind::kTimeout;
  // The TLS handshake is part of connecting, as are the lookup and the proxy handshake.
  if (is_tls_failure(code)) return HttpErrorKind::kConnect;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
      return HttpErrorKind::kConnect;
    default:
      return HttpErrorKind::kOther;
  }
}

bool is_name_lookup_failure(CURLcode code, CURL* handle) {
  if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY) return true;
  if (code != CURLE_PROXY) return false;
  long proxy_code = 0;
  curl_easy_getinfo(handle, CURLINFO_PROXY_ERROR, &proxy_code);
  return proxy_code == CURLPX_RESOLVE_HOST;
}

HttpError transfer_error(CURLcode code, const char* detail, CURL* handle) {
  HttpError error;
  error.kind = kind_of(code);
  std::string text = curl_easy_strerror(code);
  if (detail != nullptr && *detail != '\0') {
    std::string_view d(detail);
    while (!d.empty() && (d.back() == '\n' || d.back() == '\r')) d.remove_suffix(1);
    text += ": ";
    text += d;
  }
  if (is_name_lookup_failure(code, handle)) {
    text = "dns error: " + text;
  } else if (is_tls_failure(code)) {
    text = "tls error: " + text;
  }
  error.description = printable(text);
  return error;
}

HttpError build_error(std::string what) {
  return HttpError{HttpErrorKind::kBuild, "could not build the HTTP client: " + std::move(what)};
}

bool has_control_characters(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

}  // namespace

struct HttpClient::Impl {
  Easy handle;
  std::size_t max_body = kDefaultMaxBodyBytes;
};

std::string local_socks_proxy_url(std::uint16_t port) {
  return "socks5h://127.0.0.1:" + std::to_string(port);
}

HttpClientConfig user_agent(HttpClientConfig config) {
  config.agent = std::string(kUserAgent);
  return config;
}

const std::string* find_header(const HttpHeaders& headers, std::string_view name) {
  for (const HttpHeader& h : headers) {
    if (equal_ignoring_case(h.name, name)) return &h.value;
  }
  return nullptr;
}

Result<HttpClient, HttpError> HttpClient::build(const HttpClientConfig& config) {
  ensure_curl_initialised();
  Easy handle(curl_easy_init());
  if (!handle) return unexpected(build_error("libcurl handle not created"));
  CURL* h = handle.get();

  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, option, value);
  };
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!config.agent.empty()) set(CURLOPT_USERAGENT, config.agent.c_str());
  if (config.total_timeout) {
    set(CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(config.total_timeout->count())));
  }
  if (config.connect_timeout) {
    set(CURLOPT_CONNECTTIMEOUT_MS,
        std::max<long>(1, static_cast<long>(config.connect_timeout->count())));
  }
  std::string proxy_url;
  switch (config.proxy.mode) {
    case HttpProxy::Mode::kClientDefault:
      break;
    case HttpProxy::Mode::kNone:
      // An empty proxy and "*" as the exception list: the environment is not consulted.
      set(CURLOPT_PROXY, "");
      set(CURLOPT_NOPROXY, "*");
      break;
    case HttpProxy::Mode::kLocalSocks:
      // libcurl would read port 0 as "the default SOCKS port".
      if (config.proxy.port == 0) return unexpected(build_error("proxy port 0 is not usable"));
      proxy_url = local_socks_proxy_url(config.proxy.port);
      set(CURLOPT_PROXY, proxy_url.c_str());
      // No exceptions: loopback and names in NO_PROXY go through the proxy as well.
      set(CURLOPT_NOPROXY, "");
      break;
  }
  if (!config.test_ca_file.empty()) set(CURLOPT_CAINFO, config.test_ca_file.c_str());
  if (rc != CURLE_OK) return unexpected(build_error(curl_easy_strerror(rc)));

  auto impl = std::make_unique<Impl>();
  impl->handle = std::move(handle);
  impl->max_body = config.max_body_bytes;
  return HttpClient(std::move(impl));
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpResponse, HttpError> HttpClient::get(const std::string& url, const HttpHeaders& headers,
                                                BodyMode body) {
  return perform(url, headers, body, nullptr);
}

Result<HttpResponse, HttpError> HttpClient::get(const std::string& url, const HttpHeaders& headers,
                                                const BodySink& sink) {
  return perform(url, headers, BodyMode::kRead, &sink);
}

Result<HttpResponse, HttpError> HttpClient::perform(const std::string& url,
                                                    const HttpHeaders& headers, BodyMode body,
                                                    const BodySink* sink) {
  CURL* h = impl_->handle.get();

  Slist list;
  for (const HttpHeader& header : headers) {
    if (has_control_characters(header.name) || has_control_characters(header.value) ||
        header.name.find(':') != std::string::npos || header.name.empty()) {
      return unexpected(
          HttpError{HttpErrorKind::kOther, "invalid request header " + printable(header.name)});
    }
    // "Name;" is libcurl's way to send a header with an empty value.
    const std::string line =
        header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) return unexpected(HttpError{HttpErrorKind::kOther, "out of memory"});
    (void)list.release();
    list.reset(grown);
  }

  Exchange exchange;
  exchange.body_mode = body;
  exchange.max_body = impl_->max_body;
  exchange.sink = sink;
  char detail[CURL_ERROR_SIZE] = {};

  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, option, value);
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_HTTPHEADER, list.get());
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, &exchange);
  set(CURLOPT_WRITEFUNCTION, &on_write);
  set(CURLOPT_WRITEDATA, &exchange);
  set(CURLOPT_ERRORBUFFER, detail);
  if (rc == CURLE_OK) rc = curl_easy_perform(h);

  // Nothing of this request may stay behind in the handle.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);

  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && exchange.stopped_after_headers)) {
    return std::move(exchange.response);
  }
  HttpError error;
  if (exchange.out_of_memory) {
    error = HttpError{HttpErrorKind::kOther, "out of memory while reading the answer"};
  } else if (exchange.headers_too_large) {
    error = HttpError{HttpErrorKind::kOther,
                      "answer headers longer than " + std::to_string(kMaxHeaderBytes) + " bytes"};
  } else if (exchange.stopped_by_sink) {
    error = HttpError{HttpErrorKind::kOther, "stopped by the receiver"};
  } else if (exchange.body_too_large) {
    error = HttpError{HttpErrorKind::kOther,
                      "answer body longer than " + std::to_string(impl_->max_body) + " bytes"};
  } else {
    error = transfer_error(rc, detail, h);
  }
  if (!exchange.answer_arrived) return unexpected(std::move(error));
  exchange.response.body_error = std::move(error);
  return std::move(exchange.response);
}

}  // namespace pavrin
