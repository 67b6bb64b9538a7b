// The connection probe, the latency probe and the HTTP client factory, against real TLS on
// loopback through a SOCKS5 server in the place of the core's local port.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <string>

#include "net/outside_services.h"
#include "net/probe.h"
#include "pavrin/testing/temp_dir.h"
#include "pavrin/testing/time_scale.h"
#include "support/https_server.h"
#include "support/run_on.h"
#include "support/socks5_server.h"
#include "support/test_ca.h"

namespace pavrin {
namespace {

using namespace std::chrono_literals;
using testing::run_on;
using testing::TestCa;
using testing::TestHttpsServer;
using testing::TestSocks5Server;

constexpr const char* kTail = "; path=SOCKS->HTTPS; cause not attributed to server or firewall";

TEST(ElapsedMs, WholeMillisecondsSaturatingAtU32Max) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    std::chrono::steady_clock::duration elapsed;
    std::uint32_t ms;
  };
  const Case cases[] = {
      {-5ms, 0},
      {0ms, 0},
      {1999us, 1},
      {std::chrono::milliseconds(kMax), static_cast<std::uint32_t>(kMax)},
      {std::chrono::milliseconds(kMax + 1), static_cast<std::uint32_t>(kMax)},
      {std::chrono::hours(24 * 365 * 10), static_cast<std::uint32_t>(kMax)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(elapsed_ms(c.elapsed), c.ms) << c.elapsed.count();
  }
}

TEST(ProbeFailureText, FirstMatchingClass) {
  using K = HttpErrorKind;
  struct Case {
    HttpError error;
    const char* cls;
  };
  const Case cases[] = {
      {{K::kConnect, "dns error: Could not resolve host: probe.test"}, "dns_resolution"},
      {{K::kOther, "lookup: No Such Host is known"}, "dns_resolution"},
      {{K::kOther, "Failed to lookup address information"}, "dns_resolution"},
      // A lookup that ran out of time is still a lookup failure.
      {{K::kTimeout, "dns error: Resolving timed out after 8000 milliseconds"}, "dns_resolution"},
      {{K::kTimeout, "Timeout was reached: Operation timed out"}, "probe_timeout_stage_unknown"},
      {{K::kTimeout, "tls handshake timed out"}, "probe_timeout_stage_unknown"},
      {{K::kConnect, "tls error: SSL peer certificate or SSH remote key was not OK"},
       "tls_transport"},
      {{K::kOther, "unknown CERTIFICATE authority"}, "tls_transport"},
      {{K::kConnect, "Couldn't connect to server: Failed to connect to 127.0.0.1 port 9"},
       "proxy_or_transport_connect"},
      {{K::kOther, "Weird server reply"}, "proxy_probe_failed"},
      {{K::kBuild, "could not build the HTTP client: proxy port 0 is not usable"},
       "proxy_probe_failed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(probe_failure_text(c.error), std::string(c.cls) + kTail) << c.error.description;
  }
}

TEST(HttpsProbeFailureText, ByKind) {
  EXPECT_EQ(https_probe_failure_text({HttpErrorKind::kTimeout, "dns error: x"}), "probe timeout");
  EXPECT_EQ(https_probe_failure_text({HttpErrorKind::kConnect, "tls error: x"}),
            "SOCKS/transport connection failed");
  EXPECT_EQ(https_probe_failure_text({HttpErrorKind::kOther, "x"}), "HTTPS probe failed");
  EXPECT_EQ(https_probe_failure_text({HttpErrorKind::kBuild, "x"}), "HTTPS probe failed");
}

TEST(BuildHttpClient, ProxiedClientNeverFallsBackToDirect) {
  // Port 0 cannot be a proxy; a client without it would carry the probe around the tunnel.
  auto client = build_http_client(true, 0, 1s);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().kind, HttpErrorKind::kBuild);
  EXPECT_TRUE(build_http_client(false, 0, std::nullopt).ok());
}

// Probe endpoints on loopback: "probe-a.test" and "probe-b.test" are two servers that the
// SOCKS5 server resolves to 127.0.0.1.
class ProbeTest : public ::testing::Test {
 protected:
  ProbeTest() : a_(ca_, {"probe-a.test"}), b_(ca_, {"probe-b.test"}) {
    services_.ca_file = ca_.write_pem(dir_ / "ca.pem").string();
    a_.routes().Get("/generate_204", [this](const httplib::Request&, httplib::Response& res) {
      res.status = a_status_.load();
      if (a_stall_ms_ > 0) a_.stall(std::chrono::milliseconds(a_stall_ms_.load()));
    });
    // Headers at once, then a body held for a long while (less once the server stops).
    b_.routes().Get("/generate_204", [this](const httplib::Request&, httplib::Response& res) {
      res.status = 200;
      res.set_content_provider(4, "text/plain", [this](size_t, size_t, httplib::DataSink& sink) {
        b_.stall(testing::scaled(kBodyHeld));
        b_body_sent_ = true;
        sink.write("late", 4);
        return true;
      });
    });
    a_.start();
    b_.start();
    services_.probe_endpoints = {base("probe-a.test", a_), base("probe-b.test", b_)};
  }

  static std::string base(const std::string& name, const TestHttpsServer& s) {
    return "https://" + name + ":" + std::to_string(s.port());
  }

  ProbeResult probe(std::uint16_t port, std::chrono::milliseconds limit = 5s) {
    return run_on(rt_, probe_via_proxy(rt_, port, limit, services_));
  }

  // How long the second endpoint holds its body back.
  static constexpr std::chrono::milliseconds kBodyHeld = 8s;

  testing::TempDir dir_;
  TestCa ca_;
  std::atomic<bool> b_body_sent_{false};  // before the server, whose handler sets it
  TestHttpsServer a_;
  TestHttpsServer b_;
  TestSocks5Server vpn_;
  OutsideServices services_;
  std::atomic<int> a_status_{204};
  std::atomic<int> a_stall_ms_{0};
  Runtime rt_{2, 4};
};

TEST_F(ProbeTest, ConnectionProbeSucceedsOnAnyTwoHundredThroughTheProxy) {
  for (int status : {204, 200, 299}) {
    a_status_ = status;
    const ProbeResult r = probe(vpn_.port());
    ASSERT_TRUE(r.ok()) << status << ": " << r.error();
    EXPECT_LT(*r, 2000u);
  }
  EXPECT_TRUE(run_on(rt_, probe_connection(rt_, vpn_.port(), 5s, services_)));

  // The name went to the proxy; the request carried no headers of its own.
  const auto targets = vpn_.targets();
  ASSERT_FALSE(targets.empty());
  EXPECT_EQ(targets[0].host, "probe-a.test");
  EXPECT_TRUE(targets[0].is_name);
  EXPECT_EQ(targets[0].port, a_.port());
  const auto requests = a_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].target, "/generate_204");
  EXPECT_EQ(requests[0].headers.find("Cache-Control"), requests[0].headers.end());
  EXPECT_EQ(requests[0].headers.find("User-Agent")->second, kUserAgent);
}

TEST_F(ProbeTest, ConnectionProbeFailures) {
  a_status_ = 503;
  EXPECT_EQ(probe(vpn_.port()).error(), "proxy_probe_http_status=503");
  EXPECT_FALSE(run_on(rt_, probe_connection(rt_, vpn_.port(), 5s, services_)));
  a_status_ = 204;

  // Nothing listens on the local port.
  EXPECT_EQ(probe(testing::unused_loopback_port()).error(),
            std::string("proxy_or_transport_connect") + kTail);

  // The core cannot reach the endpoint: it confirms the CONNECT and then closes.
  vpn_.fail_connects_with(0);
  EXPECT_EQ(probe(vpn_.port()).error(), std::string("tls_transport") + kTail);
  vpn_.fail_connects_with(std::nullopt);

  // The endpoint's certificate is not trusted.
  const OutsideServices trusted = services_;
  services_.ca_file.clear();
  EXPECT_EQ(probe(vpn_.port()).error(), std::string("tls_transport") + kTail);
  services_ = trusted;

  // The answer does not come within the time limit.
  a_stall_ms_ = 3000;
  EXPECT_EQ(probe(vpn_.port(), 300ms).error(), std::string("probe_timeout_stage_unknown") + kTail);
}

TEST_F(ProbeTest, ConnectionProbeStopsAtTheHeaders) {
  // The second endpoint holds its body back: a probe that waited for it (its limit is
  // longer) would come back only after it was sent.
  services_.probe_endpoints = {services_.probe_endpoints[1], services_.probe_endpoints[0]};
  const ProbeResult r = probe(vpn_.port(), 2 * testing::scaled(kBodyHeld));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(b_body_sent_) << "the probe waited for the body";
}

TEST_F(ProbeTest, LatencyProbeWantsExactly204AndReadsTheBody) {
  auto client = build_http_client(true, vpn_.port(), 5s, services_.ca_file);
  ASSERT_TRUE(client.ok());
  const std::string url_a = services_.probe_endpoints[0] + "/generate_204";

  const ProbeResult ok = run_on(rt_, https_probe(rt_, *client, url_a));
  ASSERT_TRUE(ok.ok()) << ok.error();
  const auto requests = a_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.find("Cache-Control")->second, "no-cache");

  a_status_ = 200;
  EXPECT_EQ(run_on(rt_, https_probe(rt_, *client, url_a)).error(), "probe HTTP status 200");
  a_status_ = 204;

  a_stall_ms_ = 3000;
  auto short_client = build_http_client(true, vpn_.port(), 300ms, services_.ca_file);
  ASSERT_TRUE(short_client.ok());
  EXPECT_EQ(run_on(rt_, https_probe(rt_, *short_client, url_a)).error(), "probe timeout");

  auto dead = build_http_client(true, testing::unused_loopback_port(), 5s, services_.ca_file);
  ASSERT_TRUE(dead.ok());
  EXPECT_EQ(run_on(rt_, https_probe(rt_, *dead, url_a)).error(),
            "SOCKS/transport connection failed");
}

TEST_F(ProbeTest, LatencyProbeTimesTheWholeExchange) {
  vpn_.set_answer_delay(80ms);
  auto client = build_http_client(true, vpn_.port(), 5s, services_.ca_file);
  ASSERT_TRUE(client.ok());
  const std::string url = services_.probe_endpoints[0] + "/generate_204";
  // The first exchange also pays for the handshakes; the second reuses the connection.
  for (int i = 0; i < 2; ++i) {
    const ProbeResult r = run_on(rt_, https_probe(rt_, *client, url));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_GE(*r, 80u);
  }
  EXPECT_EQ(vpn_.targets().size(), 1u);
}

TEST(OutsideServices, FileOverridesTheDefaults) {
  struct Case {
    const char* text;
    const char* error;  // empty: reads
  };
  const Case cases[] = {
      {R"({})", ""},
      {R"({"geo_primary": "https://127.0.0.1:9/", "unknown": 1})", ""},
      {R"({"probe_endpoints": ["https://a.test:1", "https://b.test:2"], "ca_file": "/x.pem"})", ""},
      {R"({"geo_primary": "https://a", "geo_primary": "https://b"})", "duplicate field"},
      {R"({"probe_endpoints": ["https://a.test"]})", "a list of two base URLs"},
      {R"({"geo_fallback": "http://a.test"})", "https:// base URL"},
      {R"({"geo_fallback": "https://a.test/?x=1"})", "without query"},
      {R"({"ca_file": 5})", "invalid type"},
      {R"({"reachability_targets": ["a.test:443", "127.0.0.1:1", "[::1]:65535"]})", ""},
      {R"({"reachability_targets": ["a.test:443", "b.test:443"]})", "three host:port"},
      {R"({"reachability_targets": ["a.test", "b:1", "c:1"]})", "expected host:port"},
      {R"({"reachability_targets": ["a:0", "b:1", "c:1"]})", "expected host:port"},
      {R"({"reachability_targets": [":443", "b:1", "c:1"]})", "expected host:port"},
      {R"({"reachability_targets": ["a:65536", "b:1", "c:1"]})", "expected host:port"},
      {R"([])", "invalid type"},
      {R"({"geo_primary": )", "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto s = outside_services_from_text(c.text);
    if (*c.error == '\0') {
      ASSERT_TRUE(s.ok()) << s.error();
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_NE(s.error().find(c.error), std::string::npos) << s.error();
    }
  }
  const auto s = outside_services_from_text(
      R"({"probe_endpoints": ["https://a.test:1/", "https://b.test:2"], "ca_file": "/x.pem"})");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->probe_endpoints[0], "https://a.test:1");
  EXPECT_EQ(s->probe_endpoints[1], "https://b.test:2");
  EXPECT_EQ(s->geo_primary, OutsideServices{}.geo_primary);
  EXPECT_EQ(s->ca_file, "/x.pem");
  EXPECT_EQ(s->reachability_targets, OutsideServices{}.reachability_targets);
}

TEST(OutsideServices, SplitsHostAndPort) {
  EXPECT_EQ(split_host_port("www.apple.com:443"), (HostPort{"www.apple.com", 443}));
  EXPECT_EQ(split_host_port("[::1]:8443"), (HostPort{"::1", 8443}));
  EXPECT_EQ(split_host_port("1.1.1.1:+443"), std::nullopt);
  EXPECT_EQ(split_host_port("host:"), std::nullopt);
  for (const std::string& t : OutsideServices{}.reachability_targets) {
    EXPECT_TRUE(split_host_port(t).has_value()) << t;
  }
}

TEST(OutsideServices, FromTheEnvironment) {
  testing::TempDir dir;
  {
    testing::ScopedEnv unset(std::string(kOutsideServicesVariable), std::nullopt);
    EXPECT_EQ(*outside_services_from_environment(), OutsideServices{});
  }
  {
    testing::write_file(dir / "services.json", R"({"geo_fallback": "https://127.0.0.1:7"})");
    testing::ScopedEnv set(std::string(kOutsideServicesVariable), (dir / "services.json").string());
    EXPECT_EQ(outside_services_from_environment()->geo_fallback, "https://127.0.0.1:7");
  }
  {
    // A file that cannot be read never means "use the public services".
    testing::ScopedEnv missing(std::string(kOutsideServicesVariable),
                               (dir / "missing.json").string());
    const auto s = outside_services_from_environment();
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().find("PAVRIN_OUTSIDE_SERVICES"), std::string::npos) << s.error();
  }
}

}  // namespace
}  // namespace pavrin
