#pragma once
// The interface files compiled into the program: a perfect-hash table from absolute path
// ("/index.html") to the file's brotli stream. Built at build time by the table generator.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pavrin/shell/siphash.h"

namespace pavrin::shell {

struct AssetEntry {
  std::string_view path;
  const unsigned char* data;  // one brotli stream
  std::size_t compressed_size;
  std::size_t size;  // size after decompression
};

struct Displacement {
  std::uint32_t d1;
  std::uint32_t d2;
};

// Hash and displace: the table's slot of a path is
// (d2 + f1 * d1 + f2) mod 2^32 mod entry count, with (d1, d2) chosen by g.
struct AssetTable {
  std::uint64_t key;  // second half of the SipHash key; the first half is zero
  std::span<const Displacement> displacements;
  std::span<const AssetEntry> entries;
};

struct PathHash {
  std::uint32_t g;
  std::uint32_t f1;
  std::uint32_t f2;
};

[[nodiscard]] PathHash hash_path(std::uint64_t key, std::string_view path) noexcept;

// The slot a path lands in; only meaningful when both spans are non-empty.
[[nodiscard]] std::size_t slot_of(const PathHash& h, std::span<const Displacement> displacements,
                                  std::size_t entry_count) noexcept;

// One hash, one comparison: the entry stored under exactly `path`, or nullptr.
[[nodiscard]] const AssetEntry* find_asset(const AssetTable& table, std::string_view path) noexcept;

struct Asset {
  std::string bytes;
  std::string_view content_type;
};

// Finds and decompresses a file; nullopt when the table holds no such path (or its stream
// is damaged, which a built table never is).
[[nodiscard]] std::optional<Asset> load_asset(const AssetTable& table, std::string_view path);

// The content type served for a path, by its extension.
[[nodiscard]] std::string_view content_type_for(std::string_view path) noexcept;

}  // namespace pavrin::shell
