// The HTTP client layer against real TLS on loopback: direct, through SOCKS5, and its
// failure kinds.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "net/http_client.h"
#include "net/http_error.h"
#include "pavrin/testing/temp_dir.h"
#include "pavrin/testing/time_scale.h"
#include "support/canned_http_server.h"
#include "support/https_server.h"
#include "support/socks5_server.h"
#include "support/test_ca.h"

namespace pavrin {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::SilentListener;
using testing::TestCa;
using testing::TestHttpsServer;
using testing::TestSocks5Server;

class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest() : server_(ca_, {"sub.test"}) {
    ca_file_ = ca_.write_pem(dir_ / "ca.pem").string();
    server_.routes().Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Echo-Agent", req.get_header_value("User-Agent"));
      res.set_header("X-Twice", "first");
      res.set_header("X-Twice", "second");
      res.set_header("X-Padded", "  spaced value\t");
      res.set_header("X-Bytes", "caf\xC3\xA9");
      res.set_content("hello body", "text/plain");
    });
    server_.routes().Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(4096, 'x'), "text/plain");
    });
    server_.routes().Get("/stall-body", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(100, "text/plain",
                               [this](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset == 0) sink.write("partial", 7);
                                 server_.stall(5s);
                                 return false;
                               });
    });
    server_.routes().Get("/cut-body", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(100, "text/plain", [](size_t, size_t, httplib::DataSink& sink) {
        sink.write("only this", 9);
        return false;
      });
    });
    server_.routes().Get("/redirect-https",
                         [this](const httplib::Request&, httplib::Response& res) {
                           res.set_redirect(server_.url("/hello"), 302);
                         });
    server_.routes().Get("/redirect-http", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://127.0.0.1:" + std::to_string(server_.port()) + "/hello", 302);
    });
    // /redirect/{status}/{to}: to "hello" here, "http" (a downgrade), "dead" (nothing
    // listens) or "none" (no Location).
    server_.routes().Get(
        R"(/redirect/(\d+)/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
          const int status = std::stoi(req.matches[1]);
          const std::string to = req.matches[2];
          const std::string path = "://127.0.0.1:";
          if (to == "hello") res.set_redirect(server_.url("/hello"), status);
          if (to == "http") {
            res.set_redirect("http" + path + std::to_string(server_.port()) + "/hello", status);
          }
          if (to == "dead") {
            res.set_redirect("https" + path + std::to_string(dead_port_) + "/hello", status);
          }
          if (to == "none") res.status = status;
          res.set_content("redirect body", "text/plain");
        });
    server_.start();
  }

  HttpClientConfig config() const {
    HttpClientConfig c = user_agent({});
    c.total_timeout = 5s;
    c.connect_timeout = 5s;
    c.proxy = HttpProxy::none();
    c.test_ca_file = ca_file_;
    return c;
  }

  static HttpClient build(const HttpClientConfig& c) {
    auto client = HttpClient::build(c);
    EXPECT_TRUE(client.ok()) << (client.ok() ? "" : client.error().description);
    return std::move(client).value();
  }

  pavrin::testing::TempDir dir_;
  std::uint16_t dead_port_ = testing::unused_loopback_port();
  TestCa ca_;
  std::string ca_file_;
  TestHttpsServer server_;
};

TEST_F(HttpClientTest, GetsStatusHeadersAndBodyWithTheUserAgent) {
  HttpClient client = build(config());
  auto r = client.get(server_.url("/hello"), {{"x-custom", "v 1"}});
  ASSERT_TRUE(r.ok()) << r.error().description;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello body");
  EXPECT_FALSE(r->body_error);
  ASSERT_NE(find_header(r->headers, "x-echo-agent"), nullptr);
  EXPECT_EQ(*find_header(r->headers, "X-ECHO-AGENT"), "Pavrin/0.2.13-macos.1 (macOS)");
  EXPECT_EQ(*find_header(r->headers, "x-twice"), "first");
  EXPECT_EQ(*find_header(r->headers, "x-padded"), "spaced value");
  EXPECT_EQ(*find_header(r->headers, "x-bytes"), "caf\xC3\xA9");
  EXPECT_EQ(find_header(r->headers, "x-missing"), nullptr);
  for (const HttpHeader& h : r->headers) {
    for (char c : h.name) EXPECT_FALSE(c >= 'A' && c <= 'Z') << h.name;
  }

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& headers = requests[0].headers;
  ASSERT_NE(headers.find("x-custom"), headers.end());
  EXPECT_EQ(headers.find("x-custom")->second, "v 1");
}

TEST_F(HttpClientTest, ClientWithoutUserAgentSendsNone) {
  HttpClientConfig c = config();
  c.agent.clear();
  HttpClient client = build(c);
  auto r = client.get(server_.url("/hello"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*find_header(r->headers, "x-echo-agent"), "");
}

TEST_F(HttpClientTest, SocksProxyCarriesTheRequestAndResolvesTheName) {
  TestSocks5Server socks;
  HttpClientConfig c = config();
  c.proxy = HttpProxy::local_socks(socks.port());
  HttpClient client = build(c);
  auto r = client.get("https://sub.test:" + std::to_string(server_.port()) + "/hello");
  ASSERT_TRUE(r.ok()) << r.error().description;
  EXPECT_EQ(r->body, "hello body");
  const auto targets = socks.targets();
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_TRUE(targets[0].is_name);
  EXPECT_EQ(targets[0].host, "sub.test");
  EXPECT_EQ(targets[0].port, server_.port());
}

TEST_F(HttpClientTest, SocksProxyIsUsedEvenForHostsTheEnvironmentExempts) {
  ScopedEnv no_proxy("NO_PROXY", "127.0.0.1,localhost,sub.test");
  ScopedEnv no_proxy_lower("no_proxy", "*");
  TestSocks5Server socks;
  HttpClientConfig c = config();
  c.proxy = HttpProxy::local_socks(socks.port());
  HttpClient client = build(c);
  ASSERT_TRUE(client.get(server_.url("/hello")).ok());
  EXPECT_EQ(socks.targets().size(), 1u);
}

TEST_F(HttpClientTest, NoProxyModeIgnoresProxyEnvironment) {
  const std::string dead = "socks5h://127.0.0.1:" + std::to_string(testing::unused_loopback_port());
  ScopedEnv all("ALL_PROXY", dead);
  ScopedEnv https("https_proxy", dead);
  ScopedEnv no_proxy("NO_PROXY", "");

  auto direct = build(config()).get(server_.url("/hello"));
  ASSERT_TRUE(direct.ok()) << direct.error().description;

  // The client default follows the environment, which is why callers say "none".
  HttpClientConfig c = config();
  c.proxy = HttpProxy::client_default();
  auto via_env = build(c).get(server_.url("/hello"));
  ASSERT_FALSE(via_env.ok());
  EXPECT_TRUE(via_env.error().is_connect());
}

TEST_F(HttpClientTest, FollowsRedirectsToHttpsOnly) {
  HttpClient client = build(config());
  auto followed = client.get(server_.url("/redirect-https"));
  ASSERT_TRUE(followed.ok());
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "hello body");
  EXPECT_NE(find_header(followed->headers, "x-twice"), nullptr);

  auto downgrade = client.get(server_.url("/redirect-http"));
  ASSERT_FALSE(downgrade.ok());
  EXPECT_EQ(downgrade.error().kind, HttpErrorKind::kOther);
}

// Every 3xx answer with a Location is followed, so it is never the answer; a failure on the
// way is a failure of the request (a connect failure stays one).
TEST_F(HttpClientTest, EveryRedirectStatusIsFollowedNeverAnswered) {
  HttpClient client = build(config());
  for (const int status : {300, 301, 302, 303, 307, 308}) {
    const std::string at = "/redirect/" + std::to_string(status);
    auto followed = client.get(server_.url(at + "/hello"));
    ASSERT_TRUE(followed.ok()) << status << ": " << followed.error().description;
    EXPECT_EQ(followed->status, 200) << status;
    EXPECT_EQ(followed->body, "hello body") << status;

    auto downgrade = client.get(server_.url(at + "/http"));
    EXPECT_FALSE(downgrade.ok()) << status << ": answered " << downgrade->status;

    auto dead = client.get(server_.url(at + "/dead"));
    ASSERT_FALSE(dead.ok()) << status << ": answered " << dead->status;
    EXPECT_TRUE(dead.error().is_connect()) << status << ": " << dead.error().description;

    auto unnamed = client.get(server_.url(at + "/none"));
    ASSERT_TRUE(unnamed.ok()) << status;
    EXPECT_EQ(unnamed->status, status);
    EXPECT_EQ(unnamed->body, "redirect body");
  }
}

// Trailer fields arrive after the body; they are not among the answer's headers.
TEST(HttpClientTrailers, AreNotTakenAsHeaders) {
  testing::CannedHttpServer server(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: x-hwid-max-reached\r\n"
      "X-Before: 1\r\nConnection: close\r\n\r\n"
      "2\r\n[]\r\n0\r\nx-hwid-max-reached: true\r\nX-Before: 2\r\n\r\n");
  HttpClientConfig c = user_agent({});
  c.total_timeout = 10s;
  c.proxy = HttpProxy::none();
  auto client = HttpClient::build(c);
  ASSERT_TRUE(client.ok());
  auto r = client->get(server.url("/sub/json"));
  ASSERT_TRUE(r.ok()) << r.error().description;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "[]");
  EXPECT_FALSE(r->body_error);
  EXPECT_EQ(find_header(r->headers, "x-hwid-max-reached"), nullptr);
  ASSERT_NE(find_header(r->headers, "x-before"), nullptr);
  EXPECT_EQ(*find_header(r->headers, "x-before"), "1");
  EXPECT_EQ(r->headers.size(), 4u);
}

TEST_F(HttpClientTest, UntrustedCertificateIsAConnectFailure) {
  HttpClientConfig c = config();
  c.test_ca_file.clear();
  auto r = build(c).get(server_.url("/hello"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_connect());
  EXPECT_EQ(r.error().description.rfind("tls error: ", 0), 0u) << r.error().description;
  EXPECT_EQ(http_error_text(r.error()), "connect");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpClientTest, CertificateForAnotherNameIsRefused) {
  TestSocks5Server socks;
  HttpClientConfig c = config();
  c.proxy = HttpProxy::local_socks(socks.port());
  auto r = build(c).get("https://other.test:" + std::to_string(server_.port()) + "/hello");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_connect());
  EXPECT_NE(r.error().description.find("tls error"), std::string::npos);
}

TEST_F(HttpClientTest, FailureKinds) {
  const std::uint16_t dead = testing::unused_loopback_port();
  SilentListener silent;
  TestSocks5Server refusing;
  refusing.fail_connects_with(5);

  struct Case {
    const char* name;
    HttpProxy proxy;
    std::string url;
    HttpErrorKind kind;
    const char* text;
  };
  const Case cases[] = {
      {"nothing listens", HttpProxy::none(), "https://127.0.0.1:" + std::to_string(dead) + "/",
       HttpErrorKind::kConnect, "connect"},
      {"proxy not listening", HttpProxy::local_socks(dead), server_.url("/hello"),
       HttpErrorKind::kConnect, "connect"},
      {"proxy refuses", HttpProxy::local_socks(refusing.port()), server_.url("/hello"),
       HttpErrorKind::kConnect, "connect"},
      {"server never answers", HttpProxy::none(),
       "https://127.0.0.1:" + std::to_string(silent.port()) + "/", HttpErrorKind::kTimeout,
       "timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClientConfig cfg = config();
    cfg.proxy = c.proxy;
    cfg.total_timeout = 400ms;
    auto r = build(cfg).get(c.url);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, c.kind) << r.error().description;
    EXPECT_EQ(http_error_text(r.error()), c.text);
  }
}

TEST_F(HttpClientTest, ConnectTimeLimitAloneEndsAHangingHandshake) {
  SilentListener silent;
  HttpClientConfig c = config();
  c.total_timeout.reset();
  c.connect_timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto r = build(c).get("https://127.0.0.1:" + std::to_string(silent.port()) + "/");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_timeout());
  // Without the limit the handshake waits for curl's own connect limit of 300 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::min<std::chrono::milliseconds>(testing::scaled(30s), 200s));
}

TEST_F(HttpClientTest, FailuresAfterTheAnswerArrivedAreBodyErrors) {
  HttpClientConfig c = config();
  c.max_body_bytes = 1000;
  HttpClient client = build(c);

  auto big = client.get(server_.url("/big"));
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->status, 200);
  ASSERT_TRUE(big->body_error);
  EXPECT_EQ(big->body_error->kind, HttpErrorKind::kOther);
  EXPECT_EQ(http_error_text(*big->body_error), "answer body longer than 1000 bytes");

  c.total_timeout = 1s;
  auto stalled = build(c).get(server_.url("/stall-body"));
  ASSERT_TRUE(stalled.ok());
  ASSERT_TRUE(stalled->body_error);
  EXPECT_TRUE(stalled->body_error->is_timeout());

  auto cut = client.get(server_.url("/cut-body"));
  ASSERT_TRUE(cut.ok());
  ASSERT_TRUE(cut->body_error);
  EXPECT_EQ(cut->body_error->kind, HttpErrorKind::kOther);
  EXPECT_FALSE(cut->body_error->description.empty());
}

TEST_F(HttpClientTest, SkippingTheBodyEndsWhenTheHeadersArrive) {
  HttpClient client = build(config());
  const auto start = std::chrono::steady_clock::now();
  auto r = client.get(server_.url("/stall-body"), {}, BodyMode::kSkip);
  ASSERT_TRUE(r.ok()) << r.error().description;
  EXPECT_EQ(r->status, 200);
  // Reading the body would have ended in an error: the server's limit cuts it, or the
  // client's, whichever comes first.
  EXPECT_FALSE(r->body_error);
  EXPECT_GE(r->headers_at, start);
}

TEST_F(HttpClientTest, ASinkTakesTheBodyAsItArrives) {
  HttpClient client = build(config());
  std::uint16_t status = 0;
  std::string body;
  std::size_t chunks = 0;
  BodySink sink{[&](const HttpResponse& r) {
                  status = r.status;
                  return true;
                },
                [&](std::string_view data) {
                  body.append(data);
                  ++chunks;
                  return true;
                }};
  auto r = client.get(server_.url("/big"), {}, sink);
  ASSERT_TRUE(r.ok()) << r.error().description;
  EXPECT_FALSE(r->body_error);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, std::string(4096, 'x'));
  EXPECT_GE(chunks, 1u);
  EXPECT_TRUE(r->body.empty());

  // A stop at the answer delivers no body; a stop at a chunk ends the transfer.
  for (bool stop_at_answer : {true, false}) {
    SCOPED_TRACE(stop_at_answer);
    body.clear();
    BodySink stopping{[&](const HttpResponse&) { return !stop_at_answer; },
                      [&](std::string_view data) {
                        body.append(data);
                        return false;
                      }};
    auto stopped = client.get(server_.url("/big"), {}, stopping);
    ASSERT_TRUE(stopped.ok());
    ASSERT_TRUE(stopped->body_error);
    EXPECT_EQ(stopped->body_error->description, "stopped by the receiver");
    EXPECT_EQ(body.empty(), stop_at_answer);
  }

  auto cut = client.get(server_.url("/cut-body"), {},
                        BodySink{nullptr, [](std::string_view) { return true; }});
  ASSERT_TRUE(cut.ok());
  ASSERT_TRUE(cut->body_error);
}

TEST_F(HttpClientTest, HeaderValuesWithLineBreaksAreNotSent) {
  HttpClient client = build(config());
  auto r = client.get(server_.url("/hello"), {{"x-device-model", "Mac\r\nx-injected: 1"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, HttpErrorKind::kOther);
  EXPECT_TRUE(server_.requests().empty());
}

TEST(HttpClientBuild, ProxyPortZeroCannotBeBuilt) {
  HttpClientConfig c;
  c.proxy = HttpProxy::local_socks(0);
  auto r = HttpClient::build(c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, HttpErrorKind::kBuild);
  EXPECT_FALSE(http_error_text(r.error()).empty());
}

TEST(HttpClientConfigTest, UserAgentAndProxyAddress) {
  HttpClientConfig c;
  c.total_timeout = 3s;
  const HttpClientConfig with = user_agent(c);
  EXPECT_EQ(with.agent, "Pavrin/0.2.13-macos.1 (macOS)");
  EXPECT_EQ(with.agent.size(), 29u);
  EXPECT_EQ(with.total_timeout, c.total_timeout);
  EXPECT_EQ(local_socks_proxy_url(1080), "socks5h://127.0.0.1:1080");
}

TEST(HttpErrorTextTest, KindsAndLength) {
  EXPECT_EQ(http_error_text({HttpErrorKind::kTimeout, "Timeout was reached"}), "timeout");
  EXPECT_EQ(http_error_text({HttpErrorKind::kConnect, "Couldn't connect"}), "connect");
  EXPECT_EQ(http_error_text({HttpErrorKind::kOther, "short"}), "short");
  EXPECT_EQ(http_error_text({HttpErrorKind::kOther, std::string(300, 'a')}), std::string(160, 'a'));
  // Characters, not bytes: 170 two-byte characters keep 160 of them.
  std::string wide;
  for (int i = 0; i < 170; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(http_error_text({HttpErrorKind::kOther, wide}), wide.substr(0, 320));
}

}  // namespace
}  // namespace pavrin
