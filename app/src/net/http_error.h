#pragma once
// Failures of an HTTP exchange, sorted into the few kinds callers decide on.

#include <string>

namespace pavrin {

enum class HttpErrorKind {
  kBuild,    // the client could not be set up
  kTimeout,  // a time limit of the client ran out (connecting or later)
  kConnect,  // failed while connecting: name lookup, TCP, proxy handshake, TLS handshake
  kOther,    // anything else: a broken answer, a body over the limit, ...
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::kOther;
  // The client's own description, printable ASCII. Name lookup failures start with
  // "dns error: " and TLS failures with "tls error: ", so that callers can tell them by text.
  std::string description;

  [[nodiscard]] bool is_timeout() const { return kind == HttpErrorKind::kTimeout; }
  [[nodiscard]] bool is_connect() const { return kind == HttpErrorKind::kConnect; }
};

// "timeout", else "connect", else the description cut to its first 160 characters.
[[nodiscard]] std::string http_error_text(const HttpError& error);

}  // namespace pavrin
