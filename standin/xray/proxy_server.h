#pragma once
// The running stand-in core: listeners for the inbounds and the metrics page, one
// coroutine per connection, byte counters per outbound. Single-threaded on one io_context.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "core_config.h"
#include "pavrin/result.h"

namespace pavrin::standin {

struct Traffic {
  std::uint64_t uplink = 0;
  std::uint64_t downlink = 0;
};

class ProxyServer {
 public:
  using LogLine = std::function<void(std::string_view level, std::string_view line)>;

  ProxyServer(asio::io_context& io, CoreConfig config, std::vector<std::string> cmdline,
              LogLine log);

  // Binds every inbound and the metrics address; the first failure is the start error.
  [[nodiscard]] Status listen();

  // The /debug/vars document.
  [[nodiscard]] std::string debug_vars() const;

  [[nodiscard]] const CoreConfig& config() const { return config_; }
  Traffic& traffic(const std::string& tag) { return traffic_[tag]; }
  void log(std::string_view level, std::string_view line) const { log_(level, line); }

 private:
  asio::io_context& io_;
  CoreConfig config_;
  std::vector<std::string> cmdline_;
  LogLine log_;
  std::map<std::string, Traffic> traffic_;
};

}  // namespace pavrin::standin
