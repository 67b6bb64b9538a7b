#include "store/settings_aside.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <system_error>

#include "pavrin/fd_io.h"
#include "pavrin/full_sync.h"
#include "pavrin/os_error.h"
#include "pavrin/rename_no_replace.h"
#include "pavrin/unique_fd.h"
#include "store/settings.h"

namespace pavrin {
namespace {

// `bytes` in a new file at `to`; EEXIST when the name is taken.
Status write_new_file(const std::filesystem::path& to, std::string_view bytes) {
  UniqueFd fd(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return unexpected(os_error_text(errno));
  Status stored = write_all(fd.get(), bytes);
  if (stored) stored = full_sync(fd.get());
  if (stored && fd.close() != 0) stored = unexpected(os_error_text(errno));
  if (!stored) {
    fd.reset();
    (void)::unlink(to.c_str());  // a part-written copy only misleads
  }
  return stored;
}

bool name_taken(const Status& placed) {
  return !placed && placed.error() == os_error_text(EEXIST);
}

// `place` tried at each name in turn until one is free; at the last name, what is there goes
// first (a file or an empty folder; anything else stays and the copy is not made).
Result<std::string> place_aside(const std::filesystem::path& data_dir,
                                const std::function<Status(const std::filesystem::path&)>& place) {
  for (std::size_t i = 0; i < kSettingsCopies; ++i) {
    const std::string name = settings_copy_name(i);
    const std::filesystem::path to = data_dir / name;
    Status placed = place(to);
    if (name_taken(placed) && i + 1 == kSettingsCopies) {
      std::error_code ec;
      std::filesystem::remove(to, ec);
      if (ec) return unexpected(name + " cannot make room (" + ec.message() + ")");
      placed = place(to);
    }
    if (placed) return name;
    if (!name_taken(placed)) return unexpected(placed.error());
  }
  return unexpected("every name is taken");
}

}  // namespace

std::string settings_copy_name(std::size_t index) {
  std::string name(kUnreadableSettingsName);
  if (index > 0) name += "." + std::to_string(index + 1);
  return name;
}

Result<std::string> copy_settings_aside(const std::filesystem::path& data_dir,
                                        std::string_view bytes) {
  return place_aside(data_dir,
                     [&](const std::filesystem::path& to) { return write_new_file(to, bytes); });
}

Result<std::string> move_settings_aside(const std::filesystem::path& data_dir) {
  const std::filesystem::path from = settings_file_path(data_dir);
  return place_aside(data_dir,
                     [&](const std::filesystem::path& to) { return rename_no_replace(from, to); });
}

}  // namespace pavrin
