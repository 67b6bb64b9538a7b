#include "state/settings_owner.h"

#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

namespace pavrin {

Status store_settings(App app) {
  AppState& state = app.state();
  std::lock_guard owner(state.settings_owner);
  Settings copy;
  {
    auto inner = state.inner.lock();
    copy = copy_settings(inner->settings);
  }
  std::string text = settings_file_text(copy);
  // The file already holds these settings: writing and flushing them again changes nothing.
  std::error_code ec;
  if (text == state.settings_written &&
      std::filesystem::is_regular_file(settings_file_path(state.data_dir), ec)) {
    return {};
  }
  Status written = write_settings_text(state.data_dir, text);
  // A failed write leaves the file as the last completed save made it.
  if (written) state.settings_written = std::move(text);
  return written;
}

void save_settings(App app) {
  (void)store_settings(app);
}

}  // namespace pavrin
