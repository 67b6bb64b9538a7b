#pragma once
// What the program carries of the interface: its files and its fixed configuration.

#include <string_view>

#include "pavrin/shell/asset_table.h"

namespace pavrin::ui {

// The page, its scripts, styles, fonts and flag images, keyed by absolute path.
const shell::AssetTable& interface_files();

// The configuration's JSON text (name, version, identifier, updater, permissions); the shell
// reads it with shell::build_context.
std::string_view app_config_json();

}  // namespace pavrin::ui
