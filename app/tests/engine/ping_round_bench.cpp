// Wall time of one latency round over many live loopback "VPN servers", beside the ideal of
// four servers always in flight, and the threads the round adds. Prints figures; not a test.
//   pings_round_bench [servers=200] [added delay ms=20] [VPN servers=servers]
//
// With fewer VPN servers than servers, the servers take them in turn (a round of 10,000
// servers needs more descriptors than one process may hold when each has its own).
//
// A child process serves the VPN servers (SOCKS5, each answer held by the added delay) and
// the probe endpoint, so that this process's thread count is the application's alone.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/ping_round.h"
#include "net/outside_services.h"
#include "net/probe.h"
#include "pavrin/testing/temp_dir.h"
#include "state/app.h"
#include "store/subscription_cipher.h"
#include "subscription_fixtures.h"
#include "support/https_server.h"
#include "support/run_on.h"
#include "support/socks5_server.h"
#include "support/test_ca.h"

namespace {

using namespace pavrin;
using Clock = std::chrono::steady_clock;

// Counts the "ping" events; everything else is dropped.
class CountingDesktop final : public Desktop {
 public:
  Status create_window(const shell::WindowOptions&) override { return {}; }
  Result<std::shared_ptr<TrayControl>> create_tray(shell::TrayOptions) override {
    return unexpected("no tray");
  }
  std::shared_ptr<WindowControl> window(std::string_view) override { return nullptr; }
  std::shared_ptr<TrayControl> tray(std::string_view) override { return nullptr; }
  // Only the event name is looked at. The counter is atomic, so emits coming from several threads
  // are each counted.
  void emit(std::string_view event, const Json&) override {
    if (event == "ping") ++pings;
  }
  void notify(std::string, std::string) override {}
  // Runs the job at once on the calling thread, so work meant for the main thread needs no event
  // loop here.
  void post_to_main(std::function<void()> job) override { job(); }
  void exit(int) override {}
  Status set_start_at_login(bool) override { return {}; }
  std::atomic<int> pings{0};
};

// A line starts with "Threads:" when rfind at position 0 matches, and the count follows those 8
// characters. The result is -1 when no such line is read, for instance when /proc is missing.
int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

// The child: the probe endpoint and `count` VPN servers; their ports go to `out`, one line.
// Serves until `stop` ends.
[[noreturn]] void serve(int count, int delay_ms, const std::string& ca_file, int out, int stop) {
  // The CA file is written before any port is announced. The parent only uses it after the ports
  // line arrives, so the file is complete by then.
  testing::TestCa ca;
  ca.write_pem(ca_file);
  testing::TestHttpsServer endpoint(ca, {"probe.localhost"});
  endpoint.routes().Get("/generate_204",
                        [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  endpoint.start();
  std::vector<std::unique_ptr<testing::TestSocks5Server>> vpns;
  std::ostringstream line;
  line << endpoint.port();
  // Each VPN server's port follows the endpoint port on the same line, for example "41000 41001
  // 41002\n" for two VPN servers. The parent checks that exactly `vpns` ports follow.
  for (int i = 0; i < count; ++i) {
    vpns.push_back(std::make_unique<testing::TestSocks5Server>());
    vpns.back()->set_answer_delay(std::chrono::milliseconds(delay_ms));
    line << ' ' << vpns.back()->port();
  }
  line << '\n';
  const std::string text = line.str();
  (void)!::write(out, text.data(), text.size());
  // Blocks until the parent closes its end of the stop pipe (read returns 0) or an error occurs.
  // Any stray byte only keeps the loop going, and the servers stay alive meanwhile.
  char byte;
  while (::read(stop, &byte, 1) > 0) {
  }
  // _Exit skips destructors, so the forked copy of main's `dir` is never destroyed here. The child
  // therefore does not remove the parent's temporary directory.
  std::_Exit(0);
}

// Fractional milliseconds, so sub-millisecond times are kept.
double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  // Arguments are clamped: at least one server, a delay of at least zero, and between 1 and
  // `count` VPN servers. For example, "200 20 500" gives 200 VPN servers.
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const int delay_ms = argc > 2 ? std::max(0, std::atoi(argv[2])) : 20;
  const int vpns = argc > 3 ? std::clamp(std::atoi(argv[3]), 1, count) : count;
  testing::TempDir dir;
  const std::string ca_file = (dir / "ca.pem").string();

  int ports_pipe[2];
  int stop_pipe[2];
  // Both pipes exist before fork so each side inherits them. Each side then closes the ends it
  // does not use, which is what lets the child's read see end-of-file once the parent closes
  // stop_pipe[1].
  if (::pipe(ports_pipe) != 0 || ::pipe(stop_pipe) != 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ports_pipe[0]);
    ::close(stop_pipe[1]);
    serve(vpns, delay_ms, ca_file, ports_pipe[1], stop_pipe[0]);
  }
  ::close(ports_pipe[1]);
  ::close(stop_pipe[0]);
  std::string text;
  char buffer[4096];
  // Reads until the child's one newline-terminated line is complete. A read of 0 (the child ended)
  // or an error also stops the loop, leaving a short list that the check below rejects.
  for (ssize_t n; (n = ::read(ports_pipe[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.back() == '\n') break;
  }
  std::istringstream in(text);
  int endpoint_port = 0;
  in >> endpoint_port;
  std::vector<std::uint16_t> vpn_ports;
  for (int p; in >> p;) vpn_ports.push_back(static_cast<std::uint16_t>(p));
  // An endpoint port still at 0 means nothing was parsed.
  if (endpoint_port == 0 || static_cast<int>(vpn_ports.size()) != vpns) {
    std::fprintf(stderr, "the servers did not start\n");
    return 1;
  }

  OutsideServices services;
  // The one endpoint fills both probe endpoint entries.
  services.probe_endpoints = {"https://probe.localhost:" + std::to_string(endpoint_port),
                              "https://probe.localhost:" + std::to_string(endpoint_port)};
  services.ca_file = ca_file;
  // The same settings go to a file whose path is put in the kOutsideServicesVariable environment
  // variable. This happens before the round starts.
  testing::write_file(
      dir / "services.json",
      Json{{"probe_endpoints", {services.probe_endpoints[0], services.probe_endpoints[1]}},
           {"ca_file", ca_file}}
          .dump());
  ::setenv(std::string(kOutsideServicesVariable).c_str(), (dir / "services.json").c_str(), 1);

  // One server's four requests on their own (straight through its VPN server): the time a
  // server takes when nothing else runs.
  double one_server_ms = 0;
  {
    // Four calibration servers, each going through VPN server i % vpns, average into
    // one_server_ms. With times of 90, 100, 110 and 100 ms, one_server_ms is 100.
    constexpr int kCalibrate = 4;
    for (int i = 0; i < kCalibrate; ++i) {
      auto client = build_http_client(true, vpn_ports[static_cast<std::size_t>(i % vpns)],
                                      std::chrono::seconds(12), ca_file);
      const auto start = Clock::now();
      // Four requests per server, one warm-up and three measured, the same count a round makes per
      // server.
      for (int r = 0; r < 4 && client; ++r) {
        (void)https_probe_blocking(*client, services.probe_endpoints[0] + "/generate_204");
      }
      one_server_ms += ms(Clock::now() - start) / kCalibrate;
    }
  }

  CountingDesktop desktop;
  testing::FakeKeychain keychain;
  int ret = 0;
  {
    Runtime runtime(4, 8);
    AppState state(
        AppStateParts{
            .data_dir = dir.path(),
            .device = DeviceInfo{"0123456789abcdef0123456789abcdef", "14.5", "Bench Mac"},
            .xray_dir = PAVRIN_STANDIN_XRAY_DIR,
            .version = "0.2.13-macos.1",
            .log = std::make_shared<LogSink>(),
            .failover_tx = std::make_shared<FailureQueue>(runtime.executor()),
            .presence_tx = std::make_shared<PresenceChannel>(runtime.executor(), PresenceValue{}),
            .system_root = SystemRoot::built_in(),
            .subscription_key = SubscriptionKeyItem{&keychain, subscription_key_query()},
            .timings = Timings{},
            .helper = HelperClientConfig{},
        },
        InnerState{});
    Subscription sub;
    // Server i goes through VPN server i % vpns. With 10,000 servers over 500 VPN servers, each
    // VPN server carries 20.
    for (int i = 0; i < count; ++i) {
      Server s;
      s.id = "server" + std::to_string(i);
      s.outbound = {{"protocol", "socks"},
                    {"settings",
                     {{"servers",
                       {{{"address", "127.0.0.1"},
                         {"port", vpn_ports[static_cast<std::size_t>(i % vpns)]}}}}}}};
      sub.servers.push_back(std::move(s));
    }
    state.inner.lock()->subscription = std::move(sub);

    // The baseline is taken before the sampler starts, so the sampler itself counts as one of the
    // threads added.
    const int threads_before = thread_count();
    std::atomic<bool> running{true};
    std::atomic<int> threads_peak{threads_before};
    std::thread sampler([&] {
      while (running) {
        // Only this thread writes threads_peak, so a plain load and store is enough. Sampling
        // every 5 ms can miss a thread that lives for less than that.
        threads_peak = std::max(threads_peak.load(), thread_count());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    const auto start = Clock::now();
    testing::run_on(runtime, ping_round(App(desktop, runtime, state)), std::chrono::minutes(10));
    const double wall = ms(Clock::now() - start);
    // The sampler stops only after the round, so its peak covers the whole round.
    running = false;
    sampler.join();

    double sum_medians = 0;
    int answered = 0;
    // A server whose median is not a number is left out of both the sum and `answered`.
    const Json medians = ping_medians(state.inner.lock()->ping_history);
    for (const Json& median : medians) {
      if (median.is_number()) {
        sum_medians += median.get<double>();
        ++answered;
      }
    }
    // Servers go four at a time, so 10 servers take ceil(10 / 4) = 3 turns.
    const double rounds_of_four = std::ceil(count / 4.0);
    const double ideal_medians = sum_medians;  // (servers / 4) x 4 requests at the median
    // Turns times one server's own time, for example 50 × 100 ms = 5,000 ms. A ratio above 1 is
    // the cost of running servers side by side.
    const double ideal_alone = rounds_of_four * one_server_ms;
    std::printf("latency round over %d loopback servers, %d ms added per answer\n", count,
                delay_ms);
    std::printf("  wall time                                  %9.1f ms\n", wall);
    std::printf("  ideal, 4 at once x 4 requests at the median %8.1f ms   ratio %.2f\n",
                ideal_medians, wall / ideal_medians);
    std::printf(
        "  ideal, 4 at once x one server's 4 requests  %8.1f ms   ratio %.2f"
        "   (one server alone: %.1f ms, warm-up handshakes included)\n",
        ideal_alone, wall / ideal_alone, one_server_ms);
    if (answered > 0) {
      // The mean median minus the added delay. Medians averaging 23.4 ms at a 20 ms delay print
      // 3.4 ms.
      std::printf("  median over the added delay, mean          %8.1f ms\n",
                  sum_medians / answered - delay_ms);
    }
    std::printf("  servers answering %d of %d, ping events %d\n", answered, count,
                desktop.pings.load());
    std::printf("  threads of this process: %d before, %d at most during the round (+%d)\n",
                threads_before, threads_peak.load(), threads_peak.load() - threads_before);
    if (answered != count) {
      // Why servers were lost: the round's own lines.
      for (const std::string& line : state.log->lines()) std::printf("  log: %s\n", line.c_str());
      // A nonzero exit marks a round in which some servers gave no number.
      ret = 1;
    }
  }
  ::close(stop_pipe[1]);
  ::waitpid(child, nullptr, 0);
  // Returned only after the stop pipe is closed and the child is reaped, so the server process
  // does not outlive the bench on this path.
  return ret;
}
