#include "owned_paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "admin_group.h"
#include "pavrin/bundle_info.h"

namespace pavrin::shell {
namespace {

// Opens a folder only to reach what it holds; where the system has no such mode, a folder
// one may search but not read stops the path.
#if defined(O_PATH)
constexpr int kPassThrough = O_PATH;
#elif defined(O_SEARCH)
constexpr int kPassThrough = O_SEARCH;
#else
constexpr int kPassThrough = O_RDONLY;
#endif

// Far beyond any Info.plist of ours, and little to read.
constexpr std::size_t kMaxOwnInfoPlist = 1 << 20;

std::string error_text(int err) {
  return std::generic_category().message(err);
}

// `name` in `parent` when it is a folder of this user's: entered without following a link,
// after its mode let the user in, and made the user's alone so that no one else may change
// what it holds while it is emptied.
UniqueFd enter_own_folder(int parent, const std::string& name, struct stat& st) {
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != ::geteuid()) {
    return UniqueFd();
  }
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(::openat(parent, name.c_str(), flags));
  // A mode of 0 or 0555 from an archive or an old bundle: set on the entry itself, never on
  // what a link names.
  if (!fd.valid() && errno == EACCES &&
      ::fchmodat(parent, name.c_str(), S_IRWXU, AT_SYMLINK_NOFOLLOW) == 0) {
    fd.reset(::openat(parent, name.c_str(), flags));
  }
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) return UniqueFd();
  if ((st.st_mode & 07777) != S_IRWXU && ::fchmod(fd.get(), S_IRWXU) != 0) return UniqueFd();
  return fd;
}

// Removes the user's own entries of the open folder `fd` that are not folders; gives the
// names of the folders in it.
std::vector<std::string> remove_own_files(int fd) {
  std::vector<std::string> folders;
  for (const std::string& name : entry_names(fd)) {
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      folders.push_back(name);
    } else if (st.st_uid == ::geteuid()) {
      (void)::unlinkat(fd, name.c_str(), 0);
    }
  }
  return folders;
}

}  // namespace

std::vector<std::string> entry_names(int folder) {
  std::vector<std::string> names;
  UniqueFd listing(::dup(folder));
  DIR* dir = listing.valid() ? ::fdopendir(listing.get()) : nullptr;
  if (dir == nullptr) return names;
  (void)listing.release();
  // From the start, whoever read the shared descriptor before.
  ::rewinddir(dir);
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

UniqueFd open_folder_without_links(const std::filesystem::path& path) {
  if (!path.is_absolute()) return UniqueFd();
  std::vector<std::string> parts;
  for (const auto& part : path.relative_path()) {
    const std::string text = part.string();
    if (text.empty() || text == ".") continue;
    if (text == "..") return UniqueFd();
    parts.push_back(text);
  }
  UniqueFd fd(::open("/", (parts.empty() ? O_RDONLY : kPassThrough) | O_DIRECTORY | O_CLOEXEC));
  for (std::size_t i = 0; i < parts.size() && fd.valid(); ++i) {
    const int mode = i + 1 == parts.size() ? O_RDONLY : kPassThrough;
    fd.reset(::openat(fd.get(), parts[i].c_str(), mode | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return fd;
}

bool others_cannot_change(const struct stat& st) {
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return false;
  if ((st.st_mode & S_ISVTX) != 0) return true;
  if ((st.st_mode & S_IWOTH) != 0) return false;
  return (st.st_mode & S_IWGRP) == 0 || group_acts_as_system(st.st_gid);
}

std::optional<Result<std::string>> read_own_small_file(int folder, const std::string& name,
                                                       std::size_t limit) {
  UniqueFd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::nullopt;
    return Result<std::string>(
        unexpected(errno == ELOOP ? std::string("it is a link") : error_text(errno)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Result<std::string>(unexpected(error_text(errno)));
  if (!S_ISREG(st.st_mode)) return Result<std::string>(unexpected("it is not a plain file"));
  if (st.st_uid != ::geteuid()) {
    return Result<std::string>(unexpected("it belongs to another user"));
  }
  const auto too_large = [&] {
    return Result<std::string>(unexpected("it holds " + std::to_string(st.st_size) +
                                          " bytes, more than " + std::to_string(limit)));
  };
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) >= limit) return too_large();
  // It may grow meanwhile: never more than the limit is read.
  std::string text(limit, '\0');
  std::size_t got = 0;
  while (got < limit) {
    const ssize_t n = ::read(fd.get(), text.data() + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Result<std::string>(unexpected(error_text(errno)));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got >= limit) return too_large();
  text.resize(got);
  return Result<std::string>(std::move(text));
}

void remove_own_file(int folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) &&
      st.st_uid == ::geteuid()) {
    (void)::unlinkat(folder, name.c_str(), 0);
  }
}

bool own_bundle(int folder, const std::string& name, std::string_view identifier) {
  if (identifier.empty()) return false;
  const int flags = kPassThrough | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd bundle(::openat(folder, name.c_str(), flags));
  struct stat st {};
  if (!bundle.valid() || ::fstat(bundle.get(), &st) != 0 || st.st_uid != ::geteuid()) {
    return false;
  }
  UniqueFd contents(::openat(bundle.get(), "Contents", flags));
  if (!contents.valid()) return false;
  const auto text = read_own_small_file(contents.get(), "Info.plist", kMaxOwnInfoPlist);
  if (!text || !text->ok()) return false;
  return info_plist_string(**text, "CFBundleIdentifier") == identifier;
}

void remove_own_tree(int folder, const std::string& name) {
  struct Level {
    std::string name;
    dev_t dev;
    ino_t ino;
    std::vector<std::string> folders;  // still to be removed
  };
  struct stat st {};
  UniqueFd current = enter_own_folder(folder, name, st);
  if (!current.valid()) return;
  // Only the innermost folder stays open, however deep the tree: the way back up is checked
  // to lead where the way down came from.
  std::vector<Level> levels;
  levels.push_back({name, st.st_dev, st.st_ino, remove_own_files(current.get())});
  while (!levels.empty()) {
    if (!levels.back().folders.empty()) {
      const std::string child = std::move(levels.back().folders.back());
      levels.back().folders.pop_back();
      UniqueFd inner = enter_own_folder(current.get(), child, st);
      if (!inner.valid()) continue;
      current = std::move(inner);
      levels.push_back({child, st.st_dev, st.st_ino, remove_own_files(current.get())});
      continue;
    }
    const std::string emptied = std::move(levels.back().name);
    levels.pop_back();
    if (levels.empty()) {
      (void)::unlinkat(folder, emptied.c_str(), AT_REMOVEDIR);
      break;
    }
    UniqueFd outer(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!outer.valid() || ::fstat(outer.get(), &st) != 0 || st.st_dev != levels.back().dev ||
        st.st_ino != levels.back().ino) {
      return;
    }
    current = std::move(outer);
    (void)::unlinkat(current.get(), emptied.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace pavrin::shell
