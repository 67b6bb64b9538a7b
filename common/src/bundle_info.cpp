#include "pavrin/bundle_info.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>

#include <plist/plist.h>

#include "pavrin/fd_io.h"
#include "pavrin/plist_bounds.h"
#include "pavrin/unique_fd.h"

namespace pavrin {
namespace {

// Info.plist files are a few KiB; anything past this is not one.
constexpr off_t kMaxInfoPlistBytes = 8 * 1024 * 1024;

struct PlistFree {
  void operator()(void* node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

std::optional<std::string> read_info_plist(const std::filesystem::path& bundle) {
  const std::filesystem::path file = bundle / "Contents" / "Info.plist";
  // Non-blocking open: a FIFO in the file's place must not hold the caller.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxInfoPlistBytes) {
    return std::nullopt;
  }
  std::string bytes;
  if (!read_all(fd.get(), bytes) || bytes.size() > static_cast<std::size_t>(kMaxInfoPlistBytes)) {
    return std::nullopt;
  }
  return bytes;
}

}  // namespace

std::optional<std::string> info_plist_string(std::string_view bytes, std::string_view key) {
  // Too deep or too large for libplist to read safely: as unreadable as a broken one.
  if (bytes.empty() || !plist_within_bounds(bytes)) return std::nullopt;
  plist_t raw = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
  const PlistPtr root(raw);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;
  plist_t item = plist_dict_get_item(root.get(), std::string(key).c_str());
  if (item == nullptr || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
  uint64_t length = 0;
  const char* text = plist_get_string_ptr(item, &length);
  if (text == nullptr) return std::nullopt;
  return std::string(text, static_cast<std::size_t>(length));
}

std::optional<std::string> bundle_info_string(const std::filesystem::path& bundle,
                                              std::string_view key) {
  const auto bytes = read_info_plist(bundle);
  if (!bytes) return std::nullopt;
  return info_plist_string(*bytes, key);
}

std::optional<std::string> bundle_file_name(const std::filesystem::path& bundle,
                                            std::string_view key) {
  auto name = bundle_info_string(bundle, key);
  if (!name || name->empty() || *name == "." || *name == ".." ||
      name->find('/') != std::string::npos || name->find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return name;
}

}  // namespace pavrin
