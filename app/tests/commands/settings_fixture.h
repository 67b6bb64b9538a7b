#pragma once
// The engine fixture with an IP-geolocation service on loopback that answers in the asked
// language, and a helper socket of the test's own.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "engine/engine_fixture.h"
#include "pavrin/testing/time_scale.h"
#include "support/socks5_server.h"

namespace pavrin::testing {

// The city the geolocation service names in each language.
inline std::string city_in(const std::string& lang) {
  return lang == "ru" ? "Берлин" : "Berlin";
}

class SettingsTest : public EngineTest {
 protected:
  SettingsTest() {
    geo_.routes().Get("/", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string lang = req.has_param("lang") ? req.get_param_value("lang") : "";
      if (!lang.empty()) wait_unless_held(lang);
      res.set_content(Json{{"success", true},
                           {"ip", "203.0.113.7"},
                           {"country_code", "DE"},
                           {"city", city_in(lang)},
                           {"latitude", 52.5},
                           {"longitude", 13.4}}
                          .dump(),
                      "application/json");
    });
    geo_.start();
    Json services = Json::parse(slurp(dir_ / "services.json"));
    services["geo_primary"] = "https://127.0.0.1:" + std::to_string(geo_.port());
    // Never the public fallback: a port where nothing listens.
    services["geo_fallback"] = "https://127.0.0.1:" + std::to_string(unused_loopback_port());
    write_file(dir_ / "services.json", services.dump());
  }

  ~SettingsTest() override { hold_answers_in(""); }

  // Answers in `lang` wait until another language (or none: "") is held instead.
  void hold_answers_in(std::string lang) {
    {
      std::lock_guard lock(held_mutex_);
      held_lang_ = std::move(lang);
    }
    held_changed_.notify_all();
  }

  // The helper listens in `folder` (as this process's user, who is trusted there).
  void use_helper_folder(const std::filesystem::path& folder) {
    HelperClientConfig helper;
    helper.socket_folder = folder.string();
    helper.trusted_uid = ::geteuid();
    use_system_root(SystemRoot::built_in(), std::move(helper));
  }
  [[nodiscard]] static std::string helper_socket_in(const std::filesystem::path& folder) {
    return (folder / ("net.pavrin.macos." + std::to_string(::getuid()) + ".sock")).string();
  }

  // The geolocation service's requests so far.
  std::size_t geo_requests() { return geo_.requests().size(); }

  // An answer in `lang` waits while `lang` is held; a test that ends without letting it go
  // lets it go at its end, and a generous deadline ends the wait of one that hangs.
  void wait_unless_held(const std::string& lang) {
    std::unique_lock lock(held_mutex_);
    (void)held_changed_.wait_for(lock, scaled(std::chrono::seconds(60)),
                                 [&] { return held_lang_ != lang; });
  }

  // Before the service, which its handler outlives.
  std::mutex held_mutex_;
  std::condition_variable held_changed_;
  std::string held_lang_;
  TestHttpsServer geo_{ca_};
};

}  // namespace pavrin::testing
