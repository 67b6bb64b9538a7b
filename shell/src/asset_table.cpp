#include "pavrin/shell/asset_table.h"

#include <array>
#include <utility>

#include <brotli/decode.h>

namespace pavrin::shell {

PathHash hash_path(std::uint64_t key, std::string_view path) noexcept {
  const SipHash128 h = siphash13_128(0, key, path);
  return PathHash{static_cast<std::uint32_t>(h.low >> 32), static_cast<std::uint32_t>(h.low),
                  static_cast<std::uint32_t>(h.high)};
}

std::size_t slot_of(const PathHash& h, std::span<const Displacement> displacements,
                    std::size_t entry_count) noexcept {
  const Displacement& d = displacements[h.g % displacements.size()];
  const std::uint32_t mixed = d.d2 + h.f1 * d.d1 + h.f2;  // wraps modulo 2^32
  return mixed % entry_count;
}

const AssetEntry* find_asset(const AssetTable& table, std::string_view path) noexcept {
  if (table.entries.empty() || table.displacements.empty()) return nullptr;
  const AssetEntry& e =
      table.entries[slot_of(hash_path(table.key, path), table.displacements, table.entries.size())];
  return e.path == path ? &e : nullptr;
}

std::optional<Asset> load_asset(const AssetTable& table, std::string_view path) {
  const AssetEntry* e = find_asset(table, path);
  if (e == nullptr) return std::nullopt;
  Asset out{std::string(e->size, '\0'), content_type_for(path)};
  std::size_t decoded = out.bytes.size();
  const BrotliDecoderResult r = BrotliDecoderDecompress(
      e->compressed_size, e->data, &decoded, reinterpret_cast<std::uint8_t*>(out.bytes.data()));
  if (r != BROTLI_DECODER_RESULT_SUCCESS || decoded != e->size) return std::nullopt;
  return out;
}

std::string_view content_type_for(std::string_view path) noexcept {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".woff2", "font/woff2"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  for (const auto& [ext, type] : kTypes) {
    if (path.size() > ext.size() && path.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

}  // namespace pavrin::shell
