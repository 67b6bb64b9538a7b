#pragma once
// A loopback HTTPS server for tests (cpp-httplib) with a certificate from a TestCa. Routes
// are added before start(); every request is recorded before it is routed.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_ca.h"

namespace pavrin::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  httplib::Headers headers;
  std::string remote_addr;
};

class TestHttpsServer {
 public:
  // The certificate covers localhost, 127.0.0.1, ::1 and `dns_names`.
  explicit TestHttpsServer(const TestCa& ca, const std::vector<std::string>& dns_names = {});
  TestHttpsServer(const TestHttpsServer&) = delete;
  TestHttpsServer& operator=(const TestHttpsServer&) = delete;
  ~TestHttpsServer();

  // Add routes here before start().
  [[nodiscard]] httplib::Server& routes() { return server_; }

  // Binds 127.0.0.1 on a port from the system and serves on a thread of its own.
  void start();
  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:{port}{path}"
  [[nodiscard]] std::string url(const std::string& path) const;

  [[nodiscard]] std::vector<RecordedRequest> requests() const;

  // For handlers that must hang: waits `limit`, or less once the server is stopping.
  // Returns false when it ended because of the stop.
  bool stall(std::chrono::milliseconds limit);

 private:
  IssuedCertificate cert_;
  httplib::SSLServer server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  std::vector<RecordedRequest> requests_;
};

}  // namespace pavrin::testing
