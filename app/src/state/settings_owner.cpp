#include "state/settings_owner.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string>

#include "store/read_file.h"

namespace pavrin {
namespace {

// The file holds exactly `text`. Read back rather than remembered: another program may have
// changed it since the last save. Opened without waiting: a pipe put in its place must not hold
// the caller (the main thread, for a patch from the page).
bool file_holds(const std::filesystem::path& path, const std::string& text) {
  auto fd = open_stored_file(path);
  if (!fd) return false;
  std::string held(text.size() + 1, '\0');  // one byte more shows a longer file
  std::size_t got = 0;
  while (got < held.size()) {
    const ssize_t n = ::read(fd->get(), held.data() + got, held.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got == text.size() && held.compare(0, text.size(), text) == 0;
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
