#include "macos/applications.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "pavrin/bundle_info.h"
#include "pavrin/os_error.h"
#include "pavrin/process.h"
#include "pavrin/utf8.h"
#include "store/log.h"

namespace pavrin {
namespace {

namespace fs = std::filesystem;

bool names_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);  // symbolic links followed
}

Json entry(std::string name, std::string path) {
  // nlohmann's object keeps its keys sorted: "name" before "path".
  return Json{{"name", std::move(name)}, {"path", std::move(path)}};
}

// A folder as the system knows it, whatever path led to it.
struct FolderId {
  dev_t device;
  ino_t inode;
  auto operator<=>(const FolderId&) const = default;
};

// The folder at `path` (symbolic links followed); none for anything else.
std::optional<FolderId> folder_id(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return FolderId{st.st_dev, st.st_ino};
}

// The text after the last "." of a name; none without one, or when it is the leading one.
std::optional<std::string_view> extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// A process table line: the executable's path, when it names a regular file.
std::optional<Json> running_entry(std::string_view line) {
  const std::string_view path = trim_unicode_white_space(line);
  if (path.empty() || path.front() != '/') return std::nullopt;
  if (!names_regular_file(fs::path(std::string(path)))) return std::nullopt;
  const auto slash = path.rfind('/');
  return entry(std::string(path.substr(slash + 1)), std::string(path));
}

Result<Json> running_applications(const SystemRoot& root) {
  auto ps = run_captured(root.system_path("/bin/ps"), {"-axo", "comm="});
  if (!ps) return unexpected(os_error_text(ps.error().value()));
  const std::string text = utf8_lossy(ps->out);
  Json list = Json::array();
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (auto e = running_entry(std::string_view(text).substr(start, end - start))) {
      list.push_back(std::move(*e));
    }
    start = end + 1;
  }
  return list;
}

Json installed_applications(const ApplicationFolders& folders, LogSink* log) {
  // The system's own folder first: nothing in the others can crowd it out.
  std::vector<fs::path> roots{folders.root.system_path("/System/Applications"),
                              folders.root.system_path("/Applications")};
  // A relative HOME would walk the working folder and list relative paths.
  if (folders.home && fs::path(*folders.home).is_absolute()) {
    roots.push_back(fs::path(*folders.home) / "Applications");
  }
  Json list = Json::array();
  const WalkEnd end = scan_app_bundles(roots, list);
  if (end != WalkEnd::complete && log != nullptr) {
    log_message(*log, "installed applications: the walk stopped after " +
                          (end == WalkEnd::entry_bound
                               ? std::to_string(kMaxWalkEntries) + " folder entries"
                               : std::to_string(kMaxWalkPlistBytes) + " bytes of Info.plist") +
                          "; " + std::to_string(list.size()) + " listed, others may be missing");
  }
  return list;
}

const std::string& path_member(const Json& entry) {
  static const std::string kNone;
  if (!entry.is_object()) return kNone;
  const auto it = entry.find("path");
  return it != entry.end() && it->is_string() ? it->get_ref<const std::string&>() : kNone;
}

}  // namespace

std::optional<std::string> home_from_environment() {
  const char* home = ::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  return std::string(home);
}

Result<Json> collect_applications(std::string_view source, const ApplicationFolders& folders,
                                  LogSink* log) {
  Json list;
  if (source == "running") {
    auto running = running_applications(folders.root);
    if (!running) return running;
    list = std::move(*running);
  } else if (source == "installed") {
    list = installed_applications(folders, log);
  } else {
    return unexpected("Unknown application source");
  }
  auto& items = list.get_ref<Json::array_t&>();
  std::stable_sort(items.begin(), items.end(), path_less);
  items.erase(std::unique(items.begin(), items.end(), same_path), items.end());
  return list;
}

WalkEnd scan_app_bundles(std::span<const fs::path> roots, Json& list, const WalkBounds& bounds) {
  // Links to "." or a parent would otherwise make a few entries walk the same folder again
  // at every depth, as many times over as there are links.
  std::map<FolderId, std::uint8_t> walked;  // the depth each folder was last walked at
  // Each real bundle's executable name, read once however many links lead to the bundle.
  std::map<FolderId, std::optional<std::string>> executables;
  std::size_t entries = 0;
  std::size_t plist_bytes_left = bounds.plist_bytes;
  for (const fs::path& root : roots) {
    std::deque<std::pair<fs::path, std::uint8_t>> folders;
    const auto enter = [&](const fs::path& folder, std::uint8_t depth) {
      if (depth > kMaxBundleDepth) return;
      const auto id = folder_id(folder);
      if (!id) return;
      const auto [at, fresh] = walked.try_emplace(*id, depth);
      if (!fresh) {
        if (at->second <= depth) return;
        at->second = depth;  // reached shallower from this root: more lies within reach
      }
      folders.emplace_back(folder, depth);
    };
    enter(root, 0);
    while (!folders.empty()) {
      const auto [folder, depth] = std::move(folders.front());
      folders.pop_front();
      std::error_code ec;
      fs::directory_iterator it(folder, ec);
      if (ec) continue;
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;  // the listing broke off
        if (entries++ == bounds.entries) return WalkEnd::entry_bound;
        const fs::path path = it->path();
        const std::string name = path.filename().native();
        if (extension(name) != "app") {
          enter(path, static_cast<std::uint8_t>(depth + 1));
          continue;
        }
        const auto id = folder_id(path);
        if (!id) continue;
        auto known = executables.find(*id);
        if (known == executables.end()) {
          if (plist_bytes_left == 0) return WalkEnd::byte_bound;
          bool too_large = false;
          const auto bytes = read_bundle_info(path, plist_bytes_left, &too_large);
          // Larger than what is left, yet no larger than an Info.plist may be: the bound.
          if (too_large && plist_bytes_left < kMaxInfoPlistBytes) return WalkEnd::byte_bound;
          if (bytes) plist_bytes_left -= bytes->size();
          known = executables
                      .emplace(*id, bytes ? info_plist_file_name(*bytes, "CFBundleExecutable")
                                          : std::nullopt)
                      .first;
        }
        if (!known->second) continue;
        const fs::path program = path / "Contents" / "MacOS" / *known->second;
        if (!names_regular_file(program)) continue;
        list.push_back(
            entry(utf8_lossy(name.substr(0, name.size() - 4)), utf8_lossy(program.native())));
      }
    }
  }
  return WalkEnd::complete;
}

bool path_less(const Json& a, const Json& b) {
  return path_member(a) < path_member(b);  // std::string compares bytes as unsigned char
}

bool same_path(const Json& a, const Json& b) {
  const auto pa = a.is_object() ? a.find("path") : a.end();
  const auto pb = b.is_object() ? b.find("path") : b.end();
  const bool has_a = a.is_object() && pa != a.end();
  const bool has_b = b.is_object() && pb != b.end();
  if (!has_a || !has_b) return has_a == has_b;
  return *pa == *pb;
}

}  // namespace pavrin
