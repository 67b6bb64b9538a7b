#include "pavrin/shell/bundle_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "owned_paths.h"
#include "pavrin/bundle_info.h"
#include "pavrin/fd_io.h"
#include "pavrin/shell/version.h"
#include "pavrin/unique_fd.h"
#include "swap_paths.h"

namespace pavrin::shell {
namespace {

namespace fs = std::filesystem;

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

// ".Pavrin.app.update-XXXXXX": the staging folders of the bundle's installations.
std::string staging_prefix(const fs::path& bundle) {
  return "." + bundle.filename().string() + ".update-";
}

// ".Pavrin.app.restore": while the fallback swap runs, the moved-aside old bundle's path
// relative to the bundle's folder.
fs::path restore_record(const fs::path& bundle) {
  return bundle.parent_path() / ("." + bundle.filename().string() + ".restore");
}

// One installation or recovery of the user's at a time, across processes: what another one
// has staged is never taken for a leftover. The lock file lies in a folder only the user may
// write, so no other user can hold it; still nothing waits for it without a limit.
class InstallLock {
 public:
  // Held at once, or not at all.
  static std::optional<InstallLock> try_take(const fs::path& file) {
    return take_within(file, std::chrono::milliseconds(0));
  }
  // Tries until `wait` has passed.
  static std::optional<InstallLock> take_within(const fs::path& file,
                                                std::chrono::milliseconds wait) {
    if (file.empty()) return InstallLock(UniqueFd());
    InstallLock lock(UniqueFd(
        ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600)));
    // A file that cannot be opened cannot be locked by anyone else either.
    if (!lock.fd_.valid()) return lock;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (::flock(lock.fd_.get(), LOCK_EX | LOCK_NB) == 0) return lock;
      // A file system without locks: unguarded, as everywhere on it.
      if (errno != EWOULDBLOCK && errno != EINTR) return lock;
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(kLockRetryPause);
    }
  }

 private:
  static constexpr std::chrono::milliseconds kLockRetryPause{20};
  explicit InstallLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Removes the staging folder, whatever it holds by then.
class StagingDir {
 public:
  static Result<StagingDir> beside(const fs::path& bundle) {
    UniqueFd folder(::open(bundle.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string pattern = (bundle.parent_path() / (staging_prefix(bundle) + "XXXXXX")).string();
    if (!folder.valid() || mkdtemp(pattern.data()) == nullptr) {
      return unexpected("could not create a folder beside " + bundle.string() + ": " +
                        std::generic_category().message(errno));
    }
    return StagingDir(std::move(folder), fs::path(pattern));
  }
  StagingDir(StagingDir&& other) noexcept
      : folder_(std::move(other.folder_)), path_(std::exchange(other.path_, {})) {}
  StagingDir& operator=(StagingDir&&) = delete;
  ~StagingDir() {
    if (!path_.empty()) remove_own_tree(folder_.get(), path_.filename());
  }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  StagingDir(UniqueFd folder, fs::path p) : folder_(std::move(folder)), path_(std::move(p)) {}
  UniqueFd folder_;
  fs::path path_;
};

const char* text_or(const char* text, const char* fallback) {
  return text != nullptr ? text : fallback;
}

std::string failure(const char* what, const fs::path& p, int err) {
  return std::string(what) + " " + p.string() + ": " + std::generic_category().message(err);
}

// The entry's path without "./" parts, split; none when it is absolute, empty or climbs.
std::optional<std::vector<std::string>> safe_parts(const char* name) {
  if (name == nullptr || *name == '\0' || *name == '/') return std::nullopt;
  std::vector<std::string> parts;
  std::string_view rest(name);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

fs::path join(const fs::path& base, const std::vector<std::string>& parts) {
  fs::path out = base;
  for (const std::string& p : parts) out /= p;
  return out;
}

// Unpacks into `into`; gives the name of the archive's one top folder.
Result<std::string> unpack(std::string_view bytes, const fs::path& into,
                           const BundleChecks& limits) {
  std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
  std::unique_ptr<archive, WriteDeleter> out(archive_write_disk_new());
  if (!in || !out) return unexpected("out of memory");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // Symlinks inside the archive are kept, but nothing is written through one.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_memory(in.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return unexpected("the update archive cannot be read: " +
                      std::string(text_or(archive_error_string(in.get()), "unknown format")));
  }
  const auto bad = [](const std::string& why) {
    return unexpected("the update archive is not usable: " + why);
  };
  std::string top;
  std::size_t entries = 0;
  std::uint64_t unpacked = 0;
  archive_entry* entry = nullptr;
  for (;;) {
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) {
      return bad(text_or(archive_error_string(in.get()), "a broken entry"));
    }
    if (++entries > limits.max_entries) {
      return bad("it holds more than " + std::to_string(limits.max_entries) + " entries");
    }
    const la_int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    if (declared < 0 ||
        static_cast<std::uint64_t>(declared) > limits.max_unpacked_bytes - unpacked) {
      return bad("it unpacks to more than " + std::to_string(limits.max_unpacked_bytes) + " bytes");
    }
    unpacked += static_cast<std::uint64_t>(declared);
    const char* raw_name = archive_entry_pathname(entry);
    const auto parts = safe_parts(raw_name);
    if (!parts)
      return bad("the entry `" + std::string(text_or(raw_name, "")) + "` leaves its folder");
    if (top.empty()) top = parts->front();
    if (parts->front() != top) return bad("it holds more than one top folder");
    if (const char* link = archive_entry_hardlink(entry); link != nullptr) {
      const auto target = safe_parts(link);
      if (!target || target->front() != top) return bad("a hard link leaves its folder");
      archive_entry_copy_hardlink(entry, join(into, *target).c_str());
    } else if (const auto type = archive_entry_filetype(entry);
               type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      return bad("the entry `" + std::string(raw_name) + "` is not a file, folder or link");
    }
    archive_entry_copy_pathname(entry, join(into, *parts).c_str());
    // No other user may change the installed application, and nothing in it runs as another.
    if (archive_entry_filetype(entry) != AE_IFLNK) {
      archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    }
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      return bad(text_or(archive_error_string(out.get()), "an entry could not be written"));
    }
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      const int d = archive_read_data_block(in.get(), &block, &size, &offset);
      if (d == ARCHIVE_EOF) break;
      if (d != ARCHIVE_OK) return bad(text_or(archive_error_string(in.get()), "a broken entry"));
      // Sparse data is placed by offset: nothing may land past the size counted above.
      if (offset < 0 ||
          static_cast<std::uint64_t>(offset) + size > static_cast<std::uint64_t>(declared)) {
        return bad("an entry holds more data than its size");
      }
      if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
        return bad(text_or(archive_error_string(out.get()), "an entry could not be written"));
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      return bad(text_or(archive_error_string(out.get()), "an entry could not be written"));
    }
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    return bad(text_or(archive_error_string(out.get()), "the files could not be finished"));
  }
  if (top.empty()) return bad("it is empty");
  return top;
}

bool is_kind(const fs::path& p, mode_t kind) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

// A bundle the application can start from, and of the version the release names.
Result<void> check_bundle(const fs::path& fresh, const BundleChecks& checks) {
  const auto bad = [](const std::string& why) {
    return unexpected("the update archive is not usable: " + why);
  };
  if (!is_kind(fresh, S_IFDIR)) return bad("its top entry is not a folder");
  if (!is_kind(fresh / "Contents", S_IFDIR) || !is_kind(fresh / "Contents/MacOS", S_IFDIR)) {
    return bad("it is not an application bundle: Contents/MacOS is not a folder");
  }
  struct stat st {};
  const fs::path program = fresh / "Contents/MacOS/pavrin";
  if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
    return bad("it is not an application bundle: Contents/MacOS/pavrin is not an executable file");
  }
  if (!is_kind(fresh / "Contents/Info.plist", S_IFREG)) {
    return bad("it is not an application bundle: Contents/Info.plist is missing");
  }
  const auto text = bundle_info_string(fresh, "CFBundleShortVersionString");
  if (!text) return bad("its Info.plist has no CFBundleShortVersionString");
  auto version = parse_version(*text);
  auto release = parse_version(checks.version);
  auto running = parse_version(checks.running_version);
  if (!version || !release || !(*version == *release)) {
    return unexpected("the update holds version " + *text + ", not the release's " +
                      checks.version);
  }
  if (!running || !(*version > *running)) {
    return unexpected("the update's version " + *text + " is not newer than the running " +
                      checks.running_version);
  }
  return {};
}

int system_rename(const fs::path& from, const fs::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// The record is written before the old bundle moves and names it relative to the bundle's
// folder; a kill between the two renames leaves it for recover_bundle.
bool write_record(const fs::path& record, const std::string& text) {
  UniqueFd fd(::open(record.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  return fd.valid() && write_all(fd.get(), text) && ::fsync(fd.get()) == 0;
}

// Only "<staging folder>/<name>" of this bundle: nothing else is ever moved into place.
std::optional<std::pair<std::string, std::string>> aside_of(const std::string& text,
                                                            const std::string& prefix) {
  const auto slash = text.find('/');
  if (!text.starts_with(prefix) || slash == std::string::npos ||
      text.find('/', slash + 1) != std::string::npos || text.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  std::string staging = text.substr(0, slash);
  std::string name = text.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return std::pair{std::move(staging), std::move(name)};
}

// Puts the old bundle that the record beside `name` names back when none is at `name`: only
// a bundle of the site's application, the user's, in a staging folder of the user's.
void restore_aside(int folder, const fs::path& bundle, const UpdateSite& site,
                   std::vector<std::string>& ignored) {
  const std::string name = bundle.filename();
  const std::string record = "." + name + ".restore";
  const auto text = read_own_small_file(folder, record, 4096);
  if (!text) return;
  const auto why_not = [&]() -> std::string {
    if (!text->ok()) return text->error();
    const auto aside = aside_of(**text, staging_prefix(bundle));
    if (!aside) return "it names no staging folder of the bundle";
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
      return {};  // the bundle is in place: nothing to put back
    }
    UniqueFd staging(
        ::openat(folder, aside->first.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!staging.valid() || ::fstat(staging.get(), &st) != 0 || st.st_uid != ::geteuid() ||
        !others_cannot_change(st) || !own_bundle(staging.get(), aside->second, site.identifier)) {
      return "what it names is not the user's bundle of " + site.identifier;
    }
    if (::renameat(staging.get(), aside->second.c_str(), folder, name.c_str()) != 0) {
      return "the old bundle could not be put back: " + std::generic_category().message(errno);
    }
    return {};
  }();
  if (!why_not.empty()) {
    ignored.push_back("the restore record " + (bundle.parent_path() / record).string() +
                      " is ignored: " + why_not);
  }
  remove_own_file(folder, record);
}

void recover_locked(const fs::path& bundle, const UpdateSite& site,
                    std::vector<std::string>& ignored) {
  const std::string left_alone =
      "what an update left beside " + bundle.string() + " is left alone: ";
  const UniqueFd folder = open_folder_without_links(bundle.parent_path());
  struct stat st {};
  if (!folder.valid() || ::fstat(folder.get(), &st) != 0) {
    ignored.push_back(left_alone + "its folder cannot be reached without following a link");
    return;
  }
  if (!others_cannot_change(st)) {
    ignored.push_back(left_alone + "other users may change its folder");
    return;
  }
  restore_aside(folder.get(), bundle, site, ignored);
  // Staging folders of installations that did not end: a new bundle half unpacked, or the old
  // one after the swap.
  auto leftovers = entry_names(folder.get());
  std::erase_if(leftovers,
                [&](const std::string& name) { return !name.starts_with(staging_prefix(bundle)); });
  if (leftovers.empty()) return;
  if (!own_bundle(folder.get(), bundle.filename(), site.identifier)) {
    ignored.push_back(left_alone + "it is not the user's bundle of " + site.identifier);
    return;
  }
  for (const std::string& name : leftovers) remove_own_tree(folder.get(), name);
}

Result<void> exchange_locked(const fs::path& from, const fs::path& to, const SwapCalls& calls,
                             const fs::path& journal) {
  const auto exchange = calls.exchange ? calls.exchange : swap_paths;
  const auto rename = calls.rename ? calls.rename : system_rename;
  const int err = exchange(from, to);
  if (err == 0) return {};
  if (!swap_unsupported(err)) return unexpected(failure("could not replace", to, err));
  // No swap here: move the old one aside first, and back should the new one not move in.
  fs::path aside = from;
  aside += ".old";
  const fs::path record = restore_record(to);
  const fs::path relative = aside.lexically_relative(to.parent_path());
  std::error_code ec;
  const auto forget = [&] {
    fs::remove(record, ec);
    if (!journal.empty()) fs::remove(journal, ec);
  };
  // Between the renames nothing is at the bundle's path, so no start from it can put the old
  // one back: the journal names the bundle for a start from anywhere else.
  const bool noted =
      journal.empty() || write_record(journal, fs::weakly_canonical(to, ec).string());
  if (relative.empty() || *relative.begin() == ".." || !noted ||
      !write_record(record, relative.string())) {
    forget();
    return unexpected("could not replace " + to.string() + ": no record of the old bundle");
  }
  if (const int e = rename(to, aside); e != 0) {
    forget();
    return unexpected(failure("could not move", to, e));
  }
  if (const int e = rename(from, to); e != 0) {
    (void)rename(aside, to);
    forget();
    return unexpected(failure("could not replace", to, e));
  }
  // The old bundle back into the staging folder, which goes with it.
  (void)rename(aside, from);
  forget();
  return {};
}

}  // namespace

Result<void> exchange_paths(const fs::path& from, const fs::path& to, const SwapCalls& calls) {
  return exchange_locked(from, to, calls, {});
}

Recovery recover_bundle(const fs::path& bundle, const UpdateSite& site) {
  Recovery out;
  const auto lock = InstallLock::try_take(site.lock_file);
  if (!lock) {
    out.done = false;
    return out;
  }
  recover_locked(bundle, site, out.ignored);
  return out;
}

Recovery recover_journal(const UpdateSite& site) {
  Recovery out;
  if (site.swap_journal.empty()) return out;
  const UniqueFd folder = open_folder_without_links(site.swap_journal.parent_path());
  const std::string name = site.swap_journal.filename();
  const auto text = folder.valid() ? read_own_small_file(folder.get(), name, 4096) : std::nullopt;
  if (!text) return out;
  const fs::path bundle = text->ok() ? fs::path(**text) : fs::path();
  // Only the record beside the bundle says what is put back, and only from its own folders.
  if (!text->ok()) {
    out.ignored.push_back("the update journal " + site.swap_journal.string() +
                          " is ignored: " + text->error());
  } else if (!bundle.is_absolute() || (*text)->find('\0') != std::string::npos ||
             !bundle.has_filename()) {
    out.ignored.push_back("the update journal " + site.swap_journal.string() +
                          " is ignored: it names no bundle");
  } else {
    out = recover_bundle(bundle, site);
    if (!out.done) return out;
  }
  remove_own_file(folder.get(), name);
  return out;
}

Result<void> install_bundle(std::string_view archive, const fs::path& bundle,
                            const BundleChecks& checks, const SwapCalls& calls) {
  const auto lock = InstallLock::take_within(checks.site.lock_file, checks.lock_wait);
  if (!lock) {
    return unexpected("another installation of " + bundle.string() +
                      " is running: the update was not installed");
  }
  std::vector<std::string> ignored;
  recover_locked(bundle, checks.site, ignored);
  std::error_code ec;
  if (!fs::is_directory(bundle, ec)) {
    return unexpected("the application bundle " + bundle.string() + " is not a folder");
  }
  auto staging = StagingDir::beside(bundle);
  if (!staging) return unexpected(staging.error());
  auto top = unpack(archive, staging->path(), checks);
  if (!top) return unexpected(top.error());
  const fs::path fresh = staging->path() / *top;
  if (auto checked = check_bundle(fresh, checks); !checked) return checked;
  // After the swap the staging folder holds the old bundle, removed with it.
  return exchange_locked(fresh, bundle, calls, checks.site.swap_journal);
}

}  // namespace pavrin::shell
