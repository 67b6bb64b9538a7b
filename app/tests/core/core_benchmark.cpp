// Timings of the proxy core's start and of the port search. Prints figures; not a test.
//   core_benchmark [rounds]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/core_config.h"
#include "core/ports.h"
#include "core/start_core.h"
#include "core_listening.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

void print(const char* what, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  std::printf("%-48s min %7.2f ms  median %7.2f ms  max %7.2f ms  (%zu rounds)\n", what,
              samples.front(), samples[samples.size() / 2], samples.back(), samples.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  // The stand-ins' usual Mac: en0 with a default route.
  const pavrin::CoreLaunch launch{pavrin::SystemRoot::built_in(), {}};
  auto sink = std::make_shared<pavrin::LogSink>();

  std::vector<double> start_to_listen;
  std::vector<double> start_call;
  for (int i = 0; i < rounds; ++i) {
    const auto ports = pavrin::reserve_free_ports(3);
    auto doc = pavrin::build_core_config(
        {{"protocol", "freedom"}}, {}, std::nullopt,
        pavrin::pack_core_ports(ports.at(0), ports.at(1), ports.at(2)), {}, {});
    const auto begin = Clock::now();
    auto core = pavrin::start_core(PAVRIN_STANDIN_XRAY_DIR, doc, sink, "core", launch);
    const auto started = Clock::now();
    if (!core) {
      std::fprintf(stderr, "start_core: %s\n", core.error().c_str());
      return 1;
    }
    const auto listening = pavrin::testing::wait_core_listening(
        *core, ports[0], std::chrono::seconds(5), std::chrono::microseconds(0));
    if (listening != pavrin::testing::CoreListening::accepting) {
      std::fprintf(stderr, "%s\n", pavrin::testing::describe(listening));
      return 1;
    }
    start_to_listen.push_back(ms(Clock::now() - begin));
    start_call.push_back(ms(started - begin));
    pavrin::stop_core(*core);
  }
  print("start_core returns (interface search, spawn, write)", start_call);
  print("start_core -> SOCKS port accepting", start_to_listen);

  std::vector<double> reserve;
  std::size_t got = 0;
  for (int i = 0; i < rounds; ++i) {
    const auto begin = Clock::now();
    got = pavrin::reserve_free_ports(500).size();
    reserve.push_back(ms(Clock::now() - begin));
  }
  print(("reserve_free_ports(500) -> " + std::to_string(got) + " ports").c_str(), reserve);
  return 0;
}
