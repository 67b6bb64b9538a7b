#include "pavrin/bundle_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>

#include <plist/plist.h>

#include "pavrin/plist_bounds.h"
#include "pavrin/unique_fd.h"

namespace pavrin {
namespace {

struct PlistFree {
  void operator()(void* node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// Appends the rest of the input to `out`, stopping (with `over` set) past `limit` bytes;
// false on a read error.
bool read_at_most(int fd, std::size_t limit, std::string& out, bool& over) {
  std::array<char, 65536> piece{};
  for (;;) {
    const ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (static_cast<std::size_t>(n) > limit - out.size()) {
      over = true;
      return true;
    }
    out.append(piece.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace

std::optional<std::string> read_bundle_info(const std::filesystem::path& bundle,
                                            std::size_t max_bytes, bool* too_large) {
  max_bytes = std::min(max_bytes, kMaxInfoPlistBytes);
  const std::filesystem::path file = bundle / "Contents" / "Info.plist";
  // Non-blocking open: a FIFO in the file's place must not hold the caller.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return std::nullopt;
  bool over = static_cast<std::uint64_t>(st.st_size) > max_bytes;
  std::string bytes;
  if (!over && !read_at_most(fd.get(), max_bytes, bytes, over)) return std::nullopt;
  if (too_large != nullptr) *too_large = over;
  if (over) return std::nullopt;
  return bytes;
}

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
  const auto bytes = read_bundle_info(bundle);
  if (!bytes) return std::nullopt;
  return info_plist_string(*bytes, key);
}

std::optional<std::string> info_plist_file_name(std::string_view bytes, std::string_view key) {
  auto name = info_plist_string(bytes, key);
  if (!name || name->empty() || *name == "." || *name == ".." ||
      name->find('/') != std::string::npos || name->find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return name;
}

std::optional<std::string> bundle_file_name(const std::filesystem::path& bundle,
                                            std::string_view key) {
  const auto bytes = read_bundle_info(bundle);
  if (!bytes) return std::nullopt;
  return info_plist_file_name(*bytes, key);
}

}  // namespace pavrin
