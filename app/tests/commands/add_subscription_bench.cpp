// Prints the time of "add_subscription" of a 1000-server subscription over loopback HTTPS,
// from the call to the answer, beside the floor measured in the same run: the download with
// parsing, then sealing and writing "subscription.bin", called directly. Not a test.
//
// The answer's time is when the command hands its text to the reply. The caller's thread sees
// it later: the command's thread goes on at once (it frees the old list and starts the latency
// round), and the scheduler may let it run its slice before the woken caller. That delay is
// the scheduler's, not the command's, and is printed apart.
//
//   add_subscription_bench [servers] [rounds]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "net/outside_services.h"
#include "pavrin/testing/eventually.h"
#include "spine_fixture.h"
#include "state/publish.h"
#include "state/settings_owner.h"
#include "state/snapshot.h"
#include "store/subscription_file.h"
#include "subscription/fetch.h"
#include "support/https_server.h"
#include "support/test_ca.h"

namespace pavrin::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One configuration as a real service sends it: a VLESS REALITY server, about 1 KB.
Json server_config(std::size_t i) {
  Json outbound = sample_subscription(1).servers[0].outbound;
  outbound["settings"]["vnext"][0]["address"] = "s" + std::to_string(i) + ".example.net";
  return {{"remarks", "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA Frankfurt " + std::to_string(i)},
          {"outbounds", {{{"tag", "direct"}, {"protocol", "freedom"}}, outbound}},
          {"dns", {{"servers", {"1.1.1.1"}}}},
          {"routing", {{"rules", {{{"outboundTag", "direct"}, {"domain", {"geosite:ru"}}}}}}}};
}

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

struct Figures {
  std::vector<double> samples;
  void add(Clock::duration d) { samples.push_back(ms(d)); }
  double median() {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
  }
  double min() { return *std::min_element(samples.begin(), samples.end()); }
};

int run(std::size_t servers, int rounds) {
  TempDir dir;
  FakeMac mac;
  TestCa ca;
  const std::string ca_file = ca.write_pem(dir / "ca.pem").string();
  write_file(dir / "services.json", Json{{"ca_file", ca_file}}.dump());
  ScopedEnv services_env(std::string(kOutsideServicesVariable), (dir / "services.json").string());

  Json body = Json::array();
  for (std::size_t i = 0; i < servers; ++i) body.push_back(server_config(i));
  const std::string text = body.dump();
  TestHttpsServer service(ca);
  service.routes().Get("/api/sub/bench/json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("subscription-userinfo", "upload=1; download=2; total=3; expire=1767225600");
    res.set_content(text, "application/json");
  });
  service.start();
  const std::string link = service.url("/api/sub/bench");

  FakeKeychain keychain;
  FakeDesktop desktop;
  Runtime runtime(4, 8);
  const DeviceInfo device{"0123456789abcdef0123456789abcdef", "14.5", "Test Mac"};
  AppState state(
      AppStateParts{
          .data_dir = dir.path(),
          .device = device,
          .xray_dir = dir / "no-core",  // the latency round after each add ends at once
          .version = "0.2.13-macos.1",
          .log = std::make_shared<LogSink>(),
          .failover_tx = std::make_shared<FailureQueue>(runtime.executor()),
          .presence_tx = std::make_shared<PresenceChannel>(runtime.executor(), PresenceValue{}),
          .system_root = mac.root(),
          .subscription_key = SubscriptionKeyItem{&keychain, subscription_key_query()},
          .timings = Timings{},
          .helper = HelperClientConfig{},
      },
      InnerState{});
  App app(desktop, runtime, state);

  FetchOptions options;
  options.test_ca_file = ca_file;
  Figures floor;
  Figures add;
  Figures seen;
  // Each round's command over the floor just before it: a slow spell of the machine, which
  // outlasts a round, weighs on both sides of the quotient alike.
  Figures paired;
  for (int round = 0; round < rounds; ++round) {
    // The floor: the same steps called directly.
    const auto f0 = Clock::now();
    auto fetched = fetch_subscription(link, std::nullopt, device, options);
    if (!fetched) {
      std::fprintf(stderr, "download failed: %s\n",
                   subscription_error_code(fetched.error()).c_str());
      return 1;
    }
    std::optional<Subscription> sub = std::move(*fetched);
    if (!save_subscription_file(state.subscription_key, state.data_dir, sub)) return 1;
    floor.add(Clock::now() - f0);

    // The command, from the call to its answer.
    ReplyProbe probe;
    shell::CommandCall call{"main", "add_subscription", Json{{"url", link}}, probe.reply()};
    const auto a0 = Clock::now();
    dispatch_command(app, call);
    auto answer = probe.wait(60s);
    const auto seen_at = Clock::now();
    if (!answer || !answer->first) {
      std::fprintf(stderr, "add_subscription: %s\n", answer ? answer->second.c_str() : "no answer");
      return 1;
    }
    add.add(probe.answered_at() - a0);
    seen.add(seen_at - probe.answered_at());
    paired.samples.push_back(add.samples.back() / floor.samples.back());
    // The command's task and the latency round it started end before the next measurement.
    (void)eventually([&] { return runtime.live_tasks() == 0; }, 30s, 1ms);
  }
  // The steps the command adds to the floor, each alone on the stored subscription.
  Figures snapshot;
  Figures publish;
  Figures settings;
  for (int round = 0; round < rounds; ++round) {
    auto t0 = Clock::now();
    (void)state_json(state);
    snapshot.add(Clock::now() - t0);
    t0 = Clock::now();
    publish_state(app);
    publish.add(Clock::now() - t0);
    t0 = Clock::now();
    save_settings(app);
    settings.add(Clock::now() - t0);
  }
  runtime.shutdown();

  const double floor_median = floor.median();
  const double add_median = add.median();
  std::printf("add_subscription of %zu servers (%zu KB download), %d rounds\n", servers,
              text.size() / 1024, rounds);
  std::printf("  floor (download + parse + seal + write): median %.1f ms, min %.1f ms\n",
              floor_median, floor.min());
  std::printf("  call to answer:                          median %.1f ms, min %.1f ms\n",
              add_median, add.min());
  std::printf(
      "  ratio (medians): %.2fx; median of each round's ratio: %.2fx (target: within 1.2x)\n",
      add_median / floor_median, paired.median());
  std::printf("  the waiting caller saw the answer later by: median %.1f ms\n", seen.median());
  std::printf("  steps alone: snapshot %.1f ms, publication %.1f ms, settings.json %.1f ms\n",
              snapshot.median(), publish.median(), settings.median());
  return 0;
}

}  // namespace
}  // namespace pavrin::testing

int main(int argc, char** argv) {
  const std::size_t servers = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
  return pavrin::testing::run(servers, rounds);
}
