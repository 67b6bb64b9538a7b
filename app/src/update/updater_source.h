#pragma once
// What the updater is built from, apart from the endpoint: the configuration's updater
// settings, the running version, the bundle to replace and the trust anchors.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "pavrin/result.h"
#include "pavrin/shell/bundle_install.h"

namespace pavrin {

struct UpdaterSource {
  nlohmann::json settings;  // the configuration's "updater" object ("endpoints", "pubkey")
  std::string version;      // the running version
  std::optional<std::filesystem::path> bundle;  // none: not running from a bundle
  std::string ca_file;  // test-only CA file for loopback endpoints; empty: the system's
  std::chrono::milliseconds bundle_lock_wait{30'000};  // Timings::update_lock_wait
  shell::UpdateSite site{};  // update_site_in(data_dir); none: no lock, no journal
};

// This program's: the compiled-in configuration, the bundle around its own executable, and
// the CA file of the outside-services file (PAVRIN_OUTSIDE_SERVICES) when one is named.
[[nodiscard]] Result<UpdaterSource> updater_source_for_this_app();

}  // namespace pavrin
