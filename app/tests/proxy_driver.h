#pragma once
// Runs system_proxy_driver, the process that sets, gives back and recovers the system proxy
// and that tests kill.

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "fake_mac.h"
#include "pavrin/process.h"
#include "store/settings.h"

namespace pavrin::testing {

// `mode` is "connect", "session" or "recover" (see system_proxy_driver.cpp).
inline CapturedOutput run_proxy_driver(const std::string& mode,
                                       const std::filesystem::path& data_dir) {
  auto r = run_captured(PAVRIN_SYSTEM_PROXY_DRIVER, {mode, data_dir.string()});
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : CapturedOutput{};
}

// One Mac with the user's services and the application's data folder.
struct ProxyMachine {
  explicit ProxyMachine(const nlohmann::ordered_json& services) {
    mac.set_services(services);
    save_settings_file(data.path(), default_settings());
  }

  std::string run(const std::string& mode) { return run_proxy_driver(mode, data.path()).out; }
  // Runs `mode`, killed after its `write`-th networksetup write.
  void run_killed_at(const std::string& mode, std::size_t write) {
    mac.knob("kill-caller", std::to_string(write) + "\n");
    const CapturedOutput r = run_proxy_driver(mode, data.path());
    EXPECT_EQ(r.exit_code, std::nullopt) << mode << " was not killed at write " << write;
  }
  // The writes of one complete run of `mode`.
  std::size_t writes_of(const std::string& mode) {
    mac.forget_calls();
    run(mode);
    return mac.writes().size();
  }

  FakeMac mac;
  TempDir data;
};

}  // namespace pavrin::testing
