#include "support/https_server.h"

#include <stdexcept>
#include <string>

#include "pavrin/testing/eventually.h"

namespace pavrin::testing {

TestHttpsServer::TestHttpsServer(const TestCa& ca, const std::vector<std::string>& dns_names)
    : cert_(ca.issue(dns_names)), server_(cert_.cert.get(), cert_.key.get()) {
  if (!server_.is_valid()) throw std::runtime_error("test HTTPS server: TLS set-up failed");
  // Small writes go out at once instead of waiting for the client's delayed ACK.
  server_.set_tcp_nodelay(true);
  server_.set_keep_alive_timeout(1);
  server_.set_read_timeout(std::chrono::seconds(5));
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    std::lock_guard lock(mutex_);
    requests_.push_back(RecordedRequest{req.method, req.target, req.headers, req.remote_addr});
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

TestHttpsServer::~TestHttpsServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopping_cv_.notify_all();
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

void TestHttpsServer::start() {
  const int port = server_.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("test HTTPS server: bind failed");
  port_ = static_cast<std::uint16_t>(port);
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // Connections queue on the bound socket already, but stop() ends only a loop that runs: a
  // server stopped before its thread got there would never end. The loop gives no signal of
  // its own, so it is polled for.
  if (!eventually([this] { return server_.is_running(); }, std::chrono::seconds(10),
                  std::chrono::milliseconds(1))) {
    throw std::runtime_error("test HTTPS server: its accept loop did not start within " +
                             std::to_string(scaled(std::chrono::seconds(10)).count()) + " ms");
  }
}

std::string TestHttpsServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<RecordedRequest> TestHttpsServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool TestHttpsServer::stall(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return !stopping_cv_.wait_for(lock, limit, [this] { return stopping_; });
}

}  // namespace pavrin::testing
