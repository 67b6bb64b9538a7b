// The proxy core started for real: the stand-in core, a SOCKS5 "VPN server" (a second
// stand-in core with a socks inbound and a freedom outbound), loopback web servers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/core_config.h"
#include "core/ports.h"
#include "core/start_core.h"
#include "pavrin/fd_io.h"
#include "pavrin/process.h"
#include "pavrin/testing/eventually.h"
#include "pavrin/testing/temp_dir.h"
#include "support/fetch.h"
#include "support/https_server.h"
#include "support/socks5_server.h"
#include "support/test_ca.h"

namespace pavrin {
namespace {

using namespace std::chrono_literals;
using testing::fetch_via;
using testing::ScopedEnv;
using testing::slurp;
using testing::TempDir;
using testing::write_file;

const std::filesystem::path kXrayDir = PAVRIN_STANDIN_XRAY_DIR;

UniqueFd connect_loopback(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  // A core that never answers fails the test instead of holding it.
  const timeval limit{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

bool read_exact(int fd, char* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, out, n);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool accepts(std::uint16_t port) {
  return connect_loopback(port).valid();
}

// True when the peer ends the connection (end of stream or a reset) before sending anything.
bool closes_without_data(int fd) {
  char c = 0;
  return ::read(fd, &c, 1) == 0 || errno == ECONNRESET;
}

// A SOCKS5 CONNECT to the name `host` through the inbound at `proxy`: the reply code (-1
// when there is none) and the connection.
std::pair<int, UniqueFd> socks_connect(std::uint16_t proxy, const std::string& host,
                                       std::uint16_t port) {
  UniqueFd fd = connect_loopback(proxy);
  if (!fd) return {-1, std::move(fd)};
  std::string request{'\x05', '\x01', '\x00', '\x05', '\x01', '\x00', '\x03'};
  request.push_back(static_cast<char>(host.size()));
  request += host;
  request.push_back(static_cast<char>(port >> 8));
  request.push_back(static_cast<char>(port & 0xff));
  char reply[12] = {};  // method choice, then a reply with an IPv4 address
  if (!write_all_no_sigpipe(fd.get(), request) || !read_exact(fd.get(), reply, sizeof reply)) {
    return {-1, std::move(fd)};
  }
  return {static_cast<unsigned char>(reply[3]), std::move(fd)};
}

template <class F>
bool wait_until(F done, std::chrono::milliseconds limit = 3000ms) {
  return testing::eventually(done, limit, 10ms);
}

// Plain HTTP on loopback, for requests the HTTP inbound forwards itself. It answers with
// the Connection header it was sent.
struct PlainServer {
  PlainServer() {
    server.Get("/plain", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("plain " + req.get_header_value("Connection"), "text/plain");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
  }
  ~PlainServer() {
    server.stop();
    thread.join();
  }
  httplib::Server server;
  int port = 0;
  std::thread thread;
};

bool reaped(pid_t pid) {
  errno = 0;
  return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

class CoreStart : public ::testing::Test {
 protected:
  void SetUp() override {
    // A watchdog that only notes how it was started.
    write_file(state_ / "watchdog",
               "#!/bin/sh\necho \"$@\" > '" + (state_ / "watchdog.args").string() + "'\n");
    std::filesystem::permissions(state_ / "watchdog", std::filesystem::perms::owner_all);
    launch_ = CoreLaunch{SystemRoot::built_in(), state_ / "watchdog"};
  }

  // A scenario knob of a stand-in: "xray/never-listen", "route/default-routes", ...
  void knob(const std::string& path, const std::string& value = "") {
    write_file(state_ / path, value);
  }
  std::filesystem::path run_record(pid_t pid, const char* name) {
    return state_.path() / "xray/runs" / std::to_string(pid) / name;
  }
  std::vector<std::string> log_messages() const {
    std::vector<std::string> out;
    for (const auto& line : sink_->lines()) out.push_back(line.substr(line.find("Z ") + 2));
    return out;
  }
  bool logged(const std::string& message) const {
    const auto lines = log_messages();
    return std::find(lines.begin(), lines.end(), message) != lines.end();
  }

  // A document the stand-in accepts, with a freedom server outbound.
  Json simple_document(std::uint16_t socks) {
    return build_core_config(Json{{"protocol", "freedom"}}, {}, std::nullopt,
                             pack_core_ports(socks, free_port(), free_port()), {}, {});
  }

  TempDir state_;
  ScopedEnv env_{"PAVRIN_STANDIN_STATE", state_.path().string()};
  CoreLaunch launch_{SystemRoot::built_in(), {}};
  LogSinkPtr sink_ = std::make_shared<LogSink>();
};

TEST_F(CoreStart, CarriesTrafficThroughTheVpnServerAndCountsIt) {
  testing::TestSocks5Server vpn;  // the "VPN server"
  const testing::TestCa ca;
  testing::TestHttpsServer https(ca);
  https.routes().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("hello over tls", "text/plain");
  });
  https.start();
  const std::string ca_file = ca.write_pem(state_ / "ca.pem").string();
  PlainServer plain;

  const auto ports = reserve_free_ports(3);
  ASSERT_EQ(ports.size(), 3u);
  const Json server = {
      {"protocol", "socks"},
      {"settings", {{"servers", {{{"address", "127.0.0.1"}, {"port", vpn.port()}}}}}}};
  Json doc = build_core_config(server, {}, std::nullopt,
                               pack_core_ports(ports[0], ports[1], ports[2]), {}, {});
  auto core = start_core(kXrayDir, doc, sink_, "core", launch_);
  ASSERT_TRUE(core.ok()) << core.error();
  ASSERT_TRUE(wait_until([&] { return accepts(ports[0]); }));

  const std::string https_url = https.url("/hello");
  auto via_socks = fetch_via(https_url, "socks5h://127.0.0.1:" + std::to_string(ports[0]), ca_file);
  EXPECT_EQ(via_socks.code, CURLE_OK) << curl_easy_strerror(via_socks.code);
  EXPECT_EQ(via_socks.body, "hello over tls");
  auto via_http = fetch_via(https_url, "http://127.0.0.1:" + std::to_string(ports[1]), ca_file);
  EXPECT_EQ(via_http.code, CURLE_OK) << curl_easy_strerror(via_http.code);
  EXPECT_EQ(via_http.body, "hello over tls");
  auto plain_http = fetch_via("http://localhost:" + std::to_string(plain.port) + "/plain",
                              "http://127.0.0.1:" + std::to_string(ports[1]));
  EXPECT_EQ(plain_http.body, "plain close");
  // Nothing leaves loopback.
  auto outside = fetch_via("http://192.0.2.1/", "socks5h://127.0.0.1:" + std::to_string(ports[0]));
  EXPECT_NE(outside.code, CURLE_OK);
  // Everything else went through the VPN server.
  const auto targets = vpn.targets();
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[0].host, "127.0.0.1");
  EXPECT_EQ(targets[0].port, https.port());
  EXPECT_EQ(targets[2].host, "localhost");
  EXPECT_TRUE(targets[2].is_name);

  auto vars = fetch_via("http://127.0.0.1:" + std::to_string(ports[2]) + "/debug/vars", "");
  ASSERT_EQ(vars.status, 200);
  const Json stats = Json::parse(vars.body)["stats"]["outbound"];
  EXPECT_GT(stats["proxy"]["uplink"].get<std::uint64_t>(), 300u);
  EXPECT_GT(stats["proxy"]["downlink"].get<std::uint64_t>(), 1000u);
  EXPECT_EQ(stats["direct"]["uplink"], 0);

  // What the core was given.
  const pid_t pid = core->pid();
  EXPECT_EQ(Json::parse(slurp(run_record(pid, "args.json"))),
            Json::array({(kXrayDir / "xray").string(), "run", "-c", "stdin:"}));
  const Json env = Json::parse(slurp(run_record(pid, "env.json")));
  EXPECT_EQ(env["env"]["XRAY_LOCATION_ASSET"], kXrayDir.string());
  EXPECT_EQ(std::filesystem::path(env["cwd"].get<std::string>()), kXrayDir);
  EXPECT_EQ(slurp(run_record(pid, "input")), doc.dump());
  EXPECT_EQ(doc["outbounds"][0]["streamSettings"]["sockopt"]["interface"], "en0");
  EXPECT_TRUE(wait_until([&] { return !slurp(state_ / "watchdog.args").empty(); }));
  EXPECT_EQ(slurp(state_ / "watchdog.args"),
            "watch " + std::to_string(::getpid()) + " " + std::to_string(pid) + "\n");

  EXPECT_TRUE(wait_until([&] { return logged("[core] [Warning] core: Xray 1.8.24 started"); }));
  EXPECT_TRUE(logged("[core] Xray 1.8.24 (Pavrin stand-in core) " + kXrayDir.string()));

  stop_core(*core);
  EXPECT_TRUE(reaped(pid));
  EXPECT_FALSE(accepts(ports[0]));
}

TEST_F(CoreStart, AnswersAConnectFirstAndClosesWhenTheServerCannotBeReached) {
  // A VPN server that is down, one with no address and one beyond loopback: the document
  // loads, and every CONNECT is confirmed and then closed, as the real core does.
  for (const std::string address : {"127.0.0.1", "", "192.0.2.1"}) {
    SCOPED_TRACE("VPN server address \"" + address + "\"");
    const auto ports = reserve_free_ports(3);
    ASSERT_EQ(ports.size(), 3u);
    const Json server = {
        {"protocol", "socks"},
        {"settings",
         {{"servers", {{{"address", address}, {"port", testing::unused_loopback_port()}}}}}}};
    Json doc = build_core_config(server, {}, std::nullopt,
                                 pack_core_ports(ports[0], ports[1], ports[2]), {}, {});
    auto core = start_core(kXrayDir, doc, sink_, "core", launch_);
    ASSERT_TRUE(core.ok()) << core.error();
    ASSERT_TRUE(wait_until([&] { return accepts(ports[0]); }));

    auto [reply, socks] = socks_connect(ports[0], "localhost", 443);
    EXPECT_EQ(reply, 0);
    EXPECT_TRUE(closes_without_data(socks.get()));

    UniqueFd http = connect_loopback(ports[1]);
    ASSERT_TRUE(http);
    ASSERT_TRUE(write_all_no_sigpipe(http.get(), "CONNECT localhost:443 HTTP/1.1\r\n\r\n"));
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    std::string head(established.size(), '\0');
    EXPECT_TRUE(read_exact(http.get(), head.data(), head.size()));
    EXPECT_EQ(head, established);
    EXPECT_TRUE(closes_without_data(http.get()));

    EXPECT_EQ(core->has_exited(), false);
    stop_core(*core);
  }
}

TEST_F(CoreStart, ALineThatIsNotUtf8EndsTheLoggingButNotTheCore) {
  PlainServer plain;
  const auto socks = free_port();
  Json doc = simple_document(socks);
  auto core = start_core(kXrayDir, doc, sink_, "core", launch_);
  ASSERT_TRUE(core.ok()) << core.error();
  ASSERT_TRUE(wait_until([&] { return accepts(socks); }));
  ASSERT_TRUE(wait_until([&] { return logged("[core] [Warning] core: Xray 1.8.24 started"); }));

  // The core logs the refused name as it came: a line that is not UTF-8.
  EXPECT_EQ(socks_connect(socks, "bad\xff.test", 80).first, 0);
  // Every later refusal is one more line of output; the core must survive writing each.
  for (int i = 0; i < 20; ++i) {
    auto [reply, fd] = socks_connect(socks, "later.test", 80);
    ASSERT_EQ(reply, 0) << "connection " << i;
    EXPECT_TRUE(closes_without_data(fd.get()));
  }
  const auto through = fetch_via("http://localhost:" + std::to_string(plain.port) + "/plain",
                                 "socks5h://127.0.0.1:" + std::to_string(socks));
  EXPECT_EQ(through.body, "plain ");
  EXPECT_EQ(core->has_exited(), false);
  for (const auto& line : log_messages()) EXPECT_EQ(line.find("later.test"), std::string::npos);
  stop_core(*core);
}

TEST_F(CoreStart, TheStandInCoreDiesOfSigpipeOnAClosedOutputAsTheRealOneDoes) {
  // Standard output closed: the first line it prints ends it. Standard error closed: the
  // start error of a rejected document does.
  for (const bool close_stdout : {true, false}) {
    SpawnRequest request;
    request.program = kXrayDir / "xray";
    request.args = {"run", "-c", "stdin:"};
    request.env = {{"XRAY_LOCATION_ASSET", kXrayDir.string()}};
    request.pipe_stdin = request.pipe_stdout = request.pipe_stderr = true;
    auto child = spawn_child(request);
    ASSERT_TRUE(child.ok());
    CoreProcess core(child->pid);
    (close_stdout ? child->stdout_fd : child->stderr_fd).reset();
    const std::string document = close_stdout ? simple_document(free_port()).dump() : "{";
    (void)write_all_no_sigpipe(child->stdin_fd.get(), document);
    child->stdin_fd.reset();
    ASSERT_TRUE(wait_until([&] { return core.has_exited() == true; }, 10000ms));
    stop_core(core);
    ASSERT_TRUE(core.wait_status());
    EXPECT_TRUE(WIFSIGNALED(*core.wait_status())) << "stdout closed: " << close_stdout;
    EXPECT_EQ(WTERMSIG(*core.wait_status()), SIGPIPE) << "stdout closed: " << close_stdout;
  }
}

TEST_F(CoreStart, ACoreThatExitsAtOnceIsToldApartFromOneThatNeverListens) {
  knob("xray/exit-at-once");
  const auto socks = free_port();
  Json doc = simple_document(socks);
  auto exiting = start_core(kXrayDir, doc, sink_, "core", launch_);
  ASSERT_TRUE(exiting.ok()) << exiting.error();
  EXPECT_TRUE(wait_until([&] { return exiting->has_exited() == true; }));
  EXPECT_TRUE(wait_until(
      [&] { return logged("[core] stand-in core: exiting at once as the state folder asks"); }));
  kill_and_reap_core(std::move(*exiting));

  std::filesystem::remove(state_ / "xray/exit-at-once");
  knob("xray/never-listen");
  Json doc2 = simple_document(socks);
  auto silent = start_core(kXrayDir, doc2, sink_, "core", launch_);
  ASSERT_TRUE(silent.ok()) << silent.error();
  // It says so once it has taken its ports without listening.
  EXPECT_TRUE(wait_until([&] {
    return logged("[core] [Warning] core: Xray 1.8.24 started (stand-in: not listening)");
  }));
  EXPECT_EQ(silent->has_exited(), false);
  EXPECT_FALSE(accepts(socks));
  const pid_t pid = silent->pid();
  stop_core(*silent);
  EXPECT_TRUE(reaped(pid));
}

TEST_F(CoreStart, ARejectedDocumentEndsTheCoreWithItsErrorInTheLog) {
  Json doc = simple_document(free_port());
  doc["inbounds"][0]["protocol"] = "dokodemo";
  auto core = start_core(kXrayDir, doc, sink_, "probe", launch_);
  ASSERT_TRUE(core.ok()) << core.error();
  EXPECT_TRUE(wait_until([&] { return core->has_exited() == true; }));
  stop_core(*core);
  EXPECT_EQ(WEXITSTATUS(*core->wait_status()), 23);
  EXPECT_TRUE(wait_until([&] {
    const auto lines = log_messages();
    return std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.rfind(
                 "[probe] Failed to start: main: failed to load config files: [stdin:] > "
                 "inbound \"socks\": unsupported protocol \"dokodemo\"",
                 0) == 0;
    });
  }));
}

TEST_F(CoreStart, ACrashingCoreEndsBySignal) {
  knob("xray/crash-after-ms", "50");
  const auto socks = free_port();
  Json doc = simple_document(socks);
  auto core = start_core(kXrayDir, doc, sink_, "core", launch_);
  ASSERT_TRUE(core.ok()) << core.error();
  EXPECT_TRUE(wait_until([&] { return core->has_exited() == true; }));
  stop_core(*core);
  EXPECT_TRUE(WIFSIGNALED(*core->wait_status()));
  EXPECT_EQ(WTERMSIG(*core->wait_status()), SIGABRT);
}

TEST_F(CoreStart, FailsBeforeStartingAnythingWithoutANetworkOrAProgram) {
  knob("route/default-routes", "");
  Json doc = simple_document(free_port());
  const Json before = doc;
  auto none = start_core(kXrayDir, doc, sink_, "core", launch_);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "no_physical_network");
  EXPECT_EQ(doc, before);
  EXPECT_FALSE(std::filesystem::exists(state_ / "xray/runs"));

  std::filesystem::remove(state_ / "route/default-routes");
  TempDir empty;
  auto missing = start_core(empty.path(), doc, sink_, "core", launch_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "core_start:No such file or directory (os error 2)");
}

TEST(WatchdogPath, TheApplicationFindsTheBuiltHelper) {
  const auto launch = CoreLaunch::for_this_app();
  EXPECT_TRUE(std::filesystem::is_regular_file(launch.watchdog)) << launch.watchdog;
  EXPECT_EQ(launch.watchdog.filename(), "pavrin-helper");
}

TEST(WatchdogPath, PrefersTheBundleAndFallsBackToTheBuildTree) {
  TempDir dir;
  const auto bundle = dir.path() / "Pavrin.app";
  const auto exe = bundle / "Contents/MacOS/pavrin";
  std::filesystem::create_directories(exe.parent_path());
  EXPECT_EQ(watchdog_path(exe, "/build/helper"), "/build/helper");
  EXPECT_EQ(watchdog_path({}, "/build/helper"), "/build/helper");
  std::filesystem::create_directories(bundle / "Contents/Resources/service");
  std::ofstream(bundle / "Contents/Resources/service/pavrin-helper") << "#!/bin/sh\n";
  EXPECT_EQ(std::filesystem::weakly_canonical(watchdog_path(exe, "/build/helper")),
            bundle / "Contents/Resources/service/pavrin-helper");
}

}  // namespace
}  // namespace pavrin
