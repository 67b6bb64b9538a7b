#include "state/settings_owner.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

namespace pavrin {
namespace {

// The file holds exactly `text`. Read back rather than remembered: another program may have
// changed it since the last save.
bool file_holds(const std::filesystem::path& path, const std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string held(text.size() + 1, '\0');  // one byte more shows a longer file
  in.read(held.data(), static_cast<std::streamsize>(held.size()));
  return static_cast<std::size_t>(in.gcount()) == text.size() &&
         held.compare(0, text.size(), text) == 0;
}

}  // namespace

Status store_settings(App app) {
  AppState& state = app.state();
  std::lock_guard owner(state.settings_owner);
  Settings copy;
  {
    auto inner = state.inner.lock();
    copy = copy_settings(inner->settings);
  }
  const std::string text = settings_file_text(copy);
  // The file already holds these settings: writing and flushing them again changes nothing.
  if (file_holds(settings_file_path(state.data_dir), text)) return {};
  return write_settings_text(state.data_dir, text);
}

void save_settings(App app) {
  (void)store_settings(app);
}

}  // namespace pavrin
