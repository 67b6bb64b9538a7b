// Round trips of "hello" and "status" on the real daemon, then 16 clients sending "status"
// in a loop for 10 seconds while the daemon's memory is sampled. Run as root:
//   build/helper/tests/helper_bench [seconds]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "helper_test_support.h"

namespace {

using pavrin::helper::testing::Client;
using pavrin::helper::testing::resident_kib;
using pavrin::helper::testing::TestDaemon;
using Clock = std::chrono::steady_clock;

constexpr const char* kStatusReply = "{\"kill_switch\":false,\"ok\":true,\"running\":false}\n";
constexpr const char* kHelloReply = "{\"ok\":true,\"version\":\"0.1.0\"}\n";

void round_trips(Client& client, const char* request, const char* reply, int count) {
  std::vector<double> micros;
  micros.reserve(count);
  int errors = 0;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    if (client.exchange(request) != reply) ++errors;
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  std::printf(
      "%-8s round trip over %d exchanges: median %.1f us, p99 %.1f us, max %.1f us, "
      "errors %d (target: median under 1000 us)\n",
      request, count, micros[micros.size() / 2], micros[micros.size() * 99 / 100], micros.back(),
      errors);
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "helper_bench runs the daemon as root; run it as root\n");
    return 1;
  }
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  TestDaemon daemon;
  std::printf("daemon RSS at start: %ld KiB\n", resident_kib(daemon.pid()));
  {
    Client client = daemon.connect();
    round_trips(client, R"({"cmd":"hello"})", kHelloReply, 5000);
    round_trips(client, R"({"cmd":"status"})", kStatusReply, 5000);
  }
  {
    const auto start = Clock::now();
    const int fresh = 200;
    int errors = 0;
    for (int i = 0; i < fresh; ++i) {
      Client client = daemon.connect();
      if (client.exchange(R"({"cmd":"hello"})") != kHelloReply) ++errors;
    }
    std::printf(
        "hello on a fresh connection each (includes forking the connecting user): "
        "%.1f us on average, errors %d\n",
        std::chrono::duration<double, std::micro>(Clock::now() - start).count() / fresh, errors);
  }

  std::vector<Client> clients;
  for (int i = 0; i < 16; ++i) clients.push_back(daemon.connect());
  std::atomic<bool> stop{false};
  std::atomic<long> exchanges{0};
  std::atomic<long> errors{0};
  std::vector<std::thread> threads;
  for (auto& client : clients) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        if (client.exchange(R"({"cmd":"status"})") == kStatusReply) {
          exchanges.fetch_add(1);
        } else {
          errors.fetch_add(1);
        }
      }
    });
  }
  long peak = 0;
  const long before = resident_kib(daemon.pid());
  for (int s = 1; s <= seconds; ++s) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long rss = resident_kib(daemon.pid());
    peak = std::max(peak, rss);
    std::printf("  %2d s: %ld exchanges, %ld errors, daemon RSS %ld KiB\n", s, exchanges.load(),
                errors.load(), rss);
  }
  stop = true;
  for (auto& t : threads) t.join();
  std::printf(
      "16 clients x %d s: %ld status exchanges (%.0f per second), %ld errors; "
      "daemon RSS %ld KiB before the load, peak %ld KiB\n",
      seconds, exchanges.load(), static_cast<double>(exchanges.load()) / seconds, errors.load(),
      before, peak);
  return errors.load() == 0 ? 0 : 1;
}
