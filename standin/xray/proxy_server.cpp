#include "proxy_server.h"

#include <array>
#include <memory>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#include "destination.h"

namespace pavrin::standin {
namespace {

using asio::awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxHead = 64 * 1024;

// A dialled connection, or a SOCKS reply code for the failure (2: not allowed; it picks a
// plain HTTP request's answer) and a reason.
struct Dialled {
  std::optional<tcp::socket> socket;
  std::uint8_t socks_reply = 0;
  std::string reason;
};

Dialled fail(std::uint8_t reply, std::string reason) {
  return Dialled{std::nullopt, reply, std::move(reason)};
}

awaitable<bool> write_bytes(tcp::socket& s, const void* data, std::size_t n) {
  auto [ec, written] = co_await asio::async_write(s, asio::buffer(data, n), use_tuple);
  (void)written;
  co_return !ec;
}

awaitable<bool> read_bytes(tcp::socket& s, void* data, std::size_t n) {
  auto [ec, got] = co_await asio::async_read(s, asio::buffer(data, n), use_tuple);
  (void)got;
  co_return !ec;
}

// The SOCKS5 address of a destination: type byte, address, port.
std::string socks_address(const Destination& d) {
  std::string out;
  asio::error_code ec;
  auto address = asio::ip::make_address(d.host, ec);
  if (!ec && address.is_v4()) {
    out.push_back('\x01');
    for (auto b : address.to_v4().to_bytes()) out.push_back(static_cast<char>(b));
  } else if (!ec) {
    out.push_back('\x04');
    for (auto b : address.to_v6().to_bytes()) out.push_back(static_cast<char>(b));
  } else {
    out.push_back('\x03');
    out.push_back(static_cast<char>(d.host.size()));
    out += d.host;
  }
  out.push_back(static_cast<char>(d.port >> 8));
  out.push_back(static_cast<char>(d.port & 0xff));
  return out;
}

// Reads a SOCKS5 address (after the type byte has been read).
awaitable<std::optional<Destination>> read_socks_address(tcp::socket& s, std::uint8_t type) {
  Destination d;
  if (type == 1) {
    asio::ip::address_v4::bytes_type b;
    if (!co_await read_bytes(s, b.data(), b.size())) co_return std::nullopt;
    d.host = asio::ip::address_v4(b).to_string();
  } else if (type == 4) {
    asio::ip::address_v6::bytes_type b;
    if (!co_await read_bytes(s, b.data(), b.size())) co_return std::nullopt;
    d.host = asio::ip::address_v6(b).to_string();
  } else if (type == 3) {
    std::uint8_t len = 0;
    if (!co_await read_bytes(s, &len, 1) || len == 0) co_return std::nullopt;
    d.host.resize(len);
    if (!co_await read_bytes(s, d.host.data(), len)) co_return std::nullopt;
  } else {
    co_return std::nullopt;
  }
  std::array<std::uint8_t, 2> port{};
  if (!co_await read_bytes(s, port.data(), port.size())) co_return std::nullopt;
  d.port = static_cast<std::uint16_t>(port[0] << 8 | port[1]);
  co_return d;
}

// Small writes go out at once, as on the real core (Go's sockets do this by default):
// relayed handshakes would otherwise wait for delayed acknowledgements.
void no_delay(tcp::socket& s) {
  asio::error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
}

// CONNECT through a SOCKS5 server (the "VPN server" of a socks outbound).
awaitable<Dialled> dial_socks(const SocksServer& server, const Destination& d) {
  const Destination at{server.address, server.port};
  const auto address = loopback_target(server.address);
  if (!address) co_return fail(2, "socks server " + at.text() + " is outside loopback; refused");
  tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect(tcp::endpoint(*address, server.port), use_tuple);
  if (!ec) no_delay(s);
  if (ec) co_return fail(5, "socks server " + at.text() + ": " + ec.message());
  const std::uint8_t method = server.login ? 2 : 0;
  const std::array<std::uint8_t, 3> greeting{5, 1, method};
  std::array<std::uint8_t, 2> choice{};
  if (!co_await write_bytes(s, greeting.data(), greeting.size()) ||
      !co_await read_bytes(s, choice.data(), choice.size()) || choice[0] != 5 ||
      choice[1] != method) {
    co_return fail(1, "socks server refused the greeting");
  }
  if (server.login) {
    const auto& [user, pass] = *server.login;
    std::string auth{'\x01', static_cast<char>(user.size())};
    auth += user;
    auth.push_back(static_cast<char>(pass.size()));
    auth += pass;
    std::array<std::uint8_t, 2> verdict{};
    if (!co_await write_bytes(s, auth.data(), auth.size()) ||
        !co_await read_bytes(s, verdict.data(), verdict.size()) || verdict[1] != 0) {
      co_return fail(1, "socks server refused the login");
    }
  }
  const std::string request = std::string{'\x05', '\x01', '\x00'} + socks_address(d);
  std::array<std::uint8_t, 4> head{};
  if (!co_await write_bytes(s, request.data(), request.size()) ||
      !co_await read_bytes(s, head.data(), head.size())) {
    co_return fail(1, "socks server closed the connection");
  }
  if (head[1] != 0) co_return fail(head[1], "socks server answered " + std::to_string(head[1]));
  if (!co_await read_socks_address(s, head[3])) co_return fail(1, "socks server reply cut");
  co_return Dialled{std::move(s), 0, {}};
}

awaitable<Dialled> dial(const Outbound& out, const Destination& d) {
  // Nothing beyond loopback, through any outbound.
  const auto target = loopback_target(d.host);
  if (!target) co_return fail(2, "destination " + d.text() + " is outside loopback; refused");
  switch (out.kind) {
    case Outbound::Kind::blackhole:
      co_return fail(2, "blocked by outbound \"" + out.tag + "\"");
    case Outbound::Kind::unsupported:
      co_return fail(1, "outbound \"" + out.tag + "\": protocol \"" + out.protocol +
                            "\" carries no traffic in the stand-in core");
    case Outbound::Kind::socks:
      co_return co_await dial_socks(*out.socks, d);
    case Outbound::Kind::freedom:
      break;
  }
  tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect(tcp::endpoint(*target, d.port), use_tuple);
  if (ec) co_return fail(5, d.text() + ": " + ec.message());
  no_delay(s);
  co_return Dialled{std::move(s), 0, {}};
}

// One direction of a relay. A clean end half-closes the other side; an error ends both.
awaitable<void> pump(tcp::socket& from, tcp::socket& to, std::uint64_t* counter) {
  std::array<char, 16384> buffer;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), use_tuple);
    if (ec == asio::error::eof) {
      asio::error_code ignored;
      to.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (ec || !co_await write_bytes(to, buffer.data(), n)) break;
    if (counter != nullptr) *counter += n;
  }
  asio::error_code ignored;
  from.close(ignored);
  to.close(ignored);
}

awaitable<void> relay(ProxyServer& server, const Outbound& out, tcp::socket& client,
                      tcp::socket& upstream) {
  Traffic& t = server.traffic(out.tag);
  const bool up = server.config().count_uplink;
  const bool down = server.config().count_downlink;
  co_await (pump(client, upstream, up ? &t.uplink : nullptr) &&
            pump(upstream, client, down ? &t.downlink : nullptr));
}

// Routes a new connection and dials its outbound.
awaitable<std::pair<const Outbound*, Dialled>> connect_for(ProxyServer& server, const Inbound& in,
                                                           const Destination& d) {
  const Outbound* out = server.config().route(in.tag);
  if (out == nullptr) co_return std::make_pair(out, fail(2, "no outbound for " + in.tag));
  Dialled dialled = co_await dial(*out, d);
  const std::string line = "[" + in.tag + " -> " + out->tag + "] " + d.text();
  if (dialled.socket) {
    server.log("info", "accepted tcp:" + line);
  } else {
    server.log("warning", "rejected tcp:" + line + ": " + dialled.reason);
  }
  co_return std::make_pair(out, std::move(dialled));
}

awaitable<void> socks_session(ProxyServer& server, const Inbound& in, tcp::socket client) {
  std::array<std::uint8_t, 2> hello{};
  if (!co_await read_bytes(client, hello.data(), hello.size()) || hello[0] != 5) co_return;
  std::array<std::uint8_t, 255> methods{};
  if (!co_await read_bytes(client, methods.data(), hello[1])) co_return;
  const bool noauth = std::find(methods.begin(), methods.begin() + hello[1], std::uint8_t{0}) !=
                      methods.begin() + hello[1];
  const std::array<std::uint8_t, 2> choice{5, static_cast<std::uint8_t>(noauth ? 0 : 0xff)};
  if (!co_await write_bytes(client, choice.data(), choice.size()) || !noauth) co_return;

  std::array<std::uint8_t, 4> head{};
  if (!co_await read_bytes(client, head.data(), head.size()) || head[0] != 5) co_return;
  auto d = co_await read_socks_address(client, head[3]);
  auto reply = [&](std::uint8_t code) -> awaitable<bool> {
    const std::array<std::uint8_t, 10> r{5, code, 0, 1, 0, 0, 0, 0, 0, 0};
    co_return co_await write_bytes(client, r.data(), r.size());
  };
  if (!d) {
    co_await reply(8);
    co_return;
  }
  if (head[1] != 1) {  // only CONNECT
    co_await reply(7);
    co_return;
  }
  // The real core answers a CONNECT at once and dials afterwards: a destination it cannot
  // reach shows as a connection that closes, never as a failure reply.
  if (!co_await reply(0)) co_return;
  auto [out, dialled] = co_await connect_for(server, in, *d);
  if (!dialled.socket) co_return;
  co_await relay(server, *out, client, *dialled.socket);
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

awaitable<void> http_session(ProxyServer& server, const Inbound& in, tcp::socket client) {
  std::string buffer;
  auto [ec, head_len] = co_await asio::async_read_until(
      client, asio::dynamic_buffer(buffer, kMaxHead), "\r\n\r\n", use_tuple);
  if (ec) co_return;
  const std::string head = buffer.substr(0, head_len);
  const std::string rest = buffer.substr(head_len);
  const auto line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  const auto sp1 = request_line.find(' ');
  const auto sp2 = request_line.rfind(' ');
  auto answer = [&](std::string status) -> awaitable<void> {
    const std::string r =
        "HTTP/1.1 " + status + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    co_await write_bytes(client, r.data(), r.size());
  };
  if (sp1 == std::string::npos || sp2 == sp1) {
    co_await answer("400 Bad Request");
    co_return;
  }
  const std::string method = request_line.substr(0, sp1);
  const std::string target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string version = request_line.substr(sp2 + 1);

  std::optional<Destination> d;
  std::string forward;  // what goes upstream first
  if (method == "CONNECT") {
    d = parse_host_port(target, 0);
    forward = rest;
  } else {
    const std::string scheme = "http://";
    if (lower(target.substr(0, scheme.size())) != scheme) {
      co_await answer("400 Bad Request");
      co_return;
    }
    const auto path_at = target.find('/', scheme.size());
    const std::string authority = target.substr(scheme.size(), path_at - scheme.size());
    d = parse_host_port(authority, 80);
    // Origin form upstream, one request per connection.
    forward = method + " " + (path_at == std::string::npos ? "/" : target.substr(path_at)) + " " +
              version + "\r\n";
    std::size_t at = line_end + 2;
    while (at < head.size()) {
      const auto end = head.find("\r\n", at);
      const std::string field = head.substr(at, end - at);
      at = end + 2;
      if (field.empty()) break;
      const std::string name = lower(field.substr(0, field.find(':')));
      if (name == "proxy-connection" || name == "proxy-authorization" || name == "connection" ||
          name == "keep-alive") {
        continue;
      }
      forward += field + "\r\n";
    }
    forward += "Connection: close\r\n\r\n" + rest;
  }
  if (!d) {
    co_await answer("400 Bad Request");
    co_return;
  }
  if (method == "CONNECT") {
    // As on the SOCKS inbound: the tunnel is confirmed before the outbound dials.
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (!co_await write_bytes(client, ok.data(), ok.size())) co_return;
  }
  auto [out, dialled] = co_await connect_for(server, in, *d);
  if (!dialled.socket) {
    if (method != "CONNECT") {
      co_await answer(dialled.socks_reply == 2 ? "403 Forbidden" : "503 Service Unavailable");
    }
    co_return;
  }
  if (!forward.empty()) {
    if (!co_await write_bytes(*dialled.socket, forward.data(), forward.size())) co_return;
    if (server.config().count_uplink) server.traffic(out->tag).uplink += forward.size();
  }
  co_await relay(server, *out, client, *dialled.socket);
}

awaitable<void> metrics_session(ProxyServer& server, tcp::socket client) {
  std::string buffer;
  auto [ec, head_len] = co_await asio::async_read_until(
      client, asio::dynamic_buffer(buffer, kMaxHead), "\r\n\r\n", use_tuple);
  if (ec) co_return;
  std::string response;
  if (buffer.rfind("GET /debug/vars ", 0) == 0 || buffer.rfind("GET /debug/vars? ", 0) == 0) {
    const std::string body = server.debug_vars();
    response =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  } else {
    const std::string body = "404 page not found\n";
    response =
        "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }
  co_await write_bytes(client, response.data(), response.size());
  asio::error_code ignored;
  client.shutdown(tcp::socket::shutdown_both, ignored);
}

template <class Session>
awaitable<void> accept_loop(tcp::acceptor acceptor, Session session) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    no_delay(socket);
    asio::co_spawn(acceptor.get_executor(), session(std::move(socket)), asio::detached);
  }
}

Result<tcp::acceptor> open_listener(asio::io_context& io, const tcp::endpoint& at) {
  tcp::acceptor acceptor(io);
  asio::error_code ec;
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return unexpected("failed to listen TCP on " + at.address().to_string() + ":" +
                      std::to_string(at.port()) + " > " + ec.message());
  }
  return acceptor;
}

}  // namespace

ProxyServer::ProxyServer(asio::io_context& io, CoreConfig config, std::vector<std::string> cmdline,
                         LogLine log)
    : io_(io), config_(std::move(config)), cmdline_(std::move(cmdline)), log_(std::move(log)) {
  if (config_.count_uplink || config_.count_downlink) {
    for (const auto& o : config_.outbounds) traffic_[o.tag];
  }
}

Status ProxyServer::listen() {
  std::vector<std::pair<tcp::acceptor, const Inbound*>> listeners;
  for (const auto& in : config_.inbounds) {
    auto acceptor = open_listener(io_, in.listen);
    if (!acceptor) return unexpected("app/proxyman/inbound: " + acceptor.error());
    listeners.emplace_back(std::move(*acceptor), &in);
  }
  std::optional<tcp::acceptor> metrics;
  if (config_.metrics) {
    auto acceptor = open_listener(io_, *config_.metrics);
    if (!acceptor) return unexpected("app/metrics: " + acceptor.error());
    metrics.emplace(std::move(*acceptor));
  }
  for (auto& [acceptor, in] : listeners) {
    auto session = [this, in = in](tcp::socket s) -> awaitable<void> {
      if (in->protocol == "socks") return socks_session(*this, *in, std::move(s));
      return http_session(*this, *in, std::move(s));
    };
    asio::co_spawn(io_, accept_loop(std::move(acceptor), session), asio::detached);
  }
  if (metrics) {
    auto session = [this](tcp::socket s) { return metrics_session(*this, std::move(s)); };
    asio::co_spawn(io_, accept_loop(std::move(*metrics), session), asio::detached);
  }
  return {};
}

std::string ProxyServer::debug_vars() const {
  // The real core publishes Go's expvar page: one member per line.
  nlohmann::json outbound = nlohmann::json::object();
  for (const auto& [tag, t] : traffic_) {
    nlohmann::json counters = nlohmann::json::object();
    if (config_.count_uplink) counters["uplink"] = t.uplink;
    if (config_.count_downlink) counters["downlink"] = t.downlink;
    outbound[tag] = std::move(counters);
  }
  const nlohmann::json stats = {{"inbound", nlohmann::json::object()},
                                {"outbound", std::move(outbound)},
                                {"user", nlohmann::json::object()}};
  const nlohmann::json memstats = {{"Alloc", 0}, {"TotalAlloc", 0}, {"Sys", 0}, {"NumGC", 0}};
  return "{\n\"cmdline\": " + nlohmann::json(cmdline_).dump() +
         ",\n\"memstats\": " + memstats.dump() + ",\n\"stats\": " + stats.dump() + "\n}\n";
}

}  // namespace pavrin::standin
