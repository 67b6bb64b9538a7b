// Builds the interface file table: reads the files, compresses each into one brotli
// stream and writes a C++ source with the perfect-hash table that shell::find_asset reads.
//
//   pavrin-asset-table --output OUT.cpp --function NS::NAME [--manifest FILE]...
//
// A manifest holds one "KEY<TAB>PATH" per line.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>

#include "pavrin/shell/asset_table.h"

namespace fs = std::filesystem;
using pavrin::shell::Displacement;
using pavrin::shell::PathHash;

namespace {

// Keys per displacement pair; the table's pair count is the entry count over this, rounded up.
constexpr std::size_t kBucketSize = 5;

struct Input {
  std::string key;
  fs::path file;
};

struct Packed {
  std::string key;
  std::string compressed;
  std::size_t size = 0;
};

[[noreturn]] void die(const std::string& message) {
  std::cerr << "pavrin-asset-table: " << message << "\n";
  std::exit(1);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) die("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string compress(const std::string& bytes, const fs::path& from) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
  std::size_t n = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()), &n,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    die("brotli failed on " + from.string());
  }
  out.resize(n);
  return out;
}

void add_manifest(std::vector<Input>& inputs, const fs::path& manifest) {
  std::istringstream lines(read_file(manifest));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    const auto tab = line.find('\t');
    if (tab == std::string::npos) die("manifest line without a tab: " + line);
    inputs.push_back({line.substr(0, tab), line.substr(tab + 1)});
  }
}

// Hash and displace. Fails (nullopt) when some bucket finds no free displacement.
std::optional<std::vector<Displacement>> displace(const std::vector<PathHash>& hashes) {
  const std::size_t n = hashes.size();
  const std::size_t bucket_count = (n + kBucketSize - 1) / kBucketSize;
  std::vector<std::vector<std::size_t>> buckets(bucket_count);
  for (std::size_t i = 0; i < n; ++i) buckets[hashes[i].g % bucket_count].push_back(i);
  std::vector<std::size_t> order(bucket_count);
  for (std::size_t b = 0; b < bucket_count; ++b) order[b] = b;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return buckets[a].size() > buckets[b].size();
  });

  std::vector<Displacement> disp(bucket_count, Displacement{0, 0});
  std::vector<bool> taken(n, false);
  std::vector<std::uint64_t> tried(n, 0);  // generation stamps for the current attempt
  std::uint64_t generation = 0;
  std::vector<std::size_t> slots;
  for (const std::size_t b : order) {
    bool placed = buckets[b].empty();
    for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        ++generation;
        slots.clear();
        bool ok = true;
        for (const std::size_t k : buckets[b]) {
          const std::uint32_t mixed = d2 + hashes[k].f1 * d1 + hashes[k].f2;
          const std::size_t slot = mixed % n;
          if (taken[slot] || tried[slot] == generation) {
            ok = false;
            break;
          }
          tried[slot] = generation;
          slots.push_back(slot);
        }
        if (!ok) continue;
        for (const std::size_t s : slots) taken[s] = true;
        disp[b] = Displacement{d1, d2};
        placed = true;
      }
    }
    if (!placed) return std::nullopt;
  }
  return disp;
}

std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

void write_bytes(std::ostream& out, const std::string& bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
    if (i % 24 == 23) out << '\n';
  }
}

std::string cpp_string(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", static_cast<unsigned char>(c));
      out += buf;
      continue;
    }
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Input> inputs;
  std::string output;
  std::string function;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) die("missing value after " + arg);
    const std::string value = argv[++i];
    if (arg == "--output") {
      output = value;
    } else if (arg == "--function") {
      function = value;
    } else if (arg == "--manifest") {
      add_manifest(inputs, value);
    } else {
      die("unknown option " + arg);
    }
  }
  if (output.empty() || function.empty()) die("--output and --function are required");
  if (inputs.empty()) die("no files");

  std::map<std::string, fs::path> by_key;
  for (const Input& in : inputs) {
    if (in.key.empty() || in.key.front() != '/') die("path must begin with '/': " + in.key);
    if (!by_key.emplace(in.key, in.file).second) die("path given twice: " + in.key);
  }

  std::vector<Packed> packed;
  for (const auto& [key, file] : by_key) {
    const std::string bytes = read_file(file);
    packed.push_back({key, compress(bytes, file), bytes.size()});
  }

  // Any key for which a displacement set exists serves; start from a fixed seed so that
  // the same files give the same table.
  std::uint64_t seed = 0x70617672696e2d31ULL;
  std::uint64_t key = 0;
  std::optional<std::vector<Displacement>> disp;
  for (int attempt = 0; attempt < 1000 && !disp; ++attempt) {
    key = splitmix64(seed);
    std::vector<PathHash> hashes;
    for (const Packed& p : packed) hashes.push_back(pavrin::shell::hash_path(key, p.key));
    disp = displace(hashes);
  }
  if (!disp) die("no perfect hash found");

  // Entries in their slots.
  std::vector<const Packed*> slots(packed.size(), nullptr);
  for (const Packed& p : packed) {
    const std::size_t s =
        pavrin::shell::slot_of(pavrin::shell::hash_path(key, p.key), *disp, packed.size());
    if (slots[s] != nullptr) die("internal: slot taken twice");
    slots[s] = &p;
  }

  const auto sep = function.rfind("::");
  const std::string ns = sep == std::string::npos ? "" : function.substr(0, sep);
  const std::string name = sep == std::string::npos ? function : function.substr(sep + 2);

  std::ostringstream out;
  out << "// Generated by pavrin-asset-table; do not edit.\n"
      << "#include \"pavrin/shell/asset_table.h\"\n\n";
  if (!ns.empty()) out << "namespace " << ns << " {\n";
  out << "namespace {\n\nusing pavrin::shell::AssetEntry;\nusing pavrin::shell::Displacement;\n\n";
  for (std::size_t i = 0; i < slots.size(); ++i) {
    out << "// " << slots[i]->key << "\nconstexpr unsigned char kData" << i << "[] = {\n";
    write_bytes(out, slots[i]->compressed);
    out << "};\n";
  }
  out << "\nconstexpr Displacement kDisplacements[] = {\n";
  for (const Displacement& d : *disp) out << "    {" << d.d1 << "u, " << d.d2 << "u},\n";
  out << "};\n\nconstexpr AssetEntry kEntries[] = {\n";
  for (std::size_t i = 0; i < slots.size(); ++i) {
    out << "    {" << cpp_string(slots[i]->key) << ", kData" << i << ", sizeof kData" << i << ", "
        << slots[i]->size << "u},\n";
  }
  out << "};\n\n}  // namespace\n\n"
      << "const pavrin::shell::AssetTable& " << name << "() {\n"
      << "  static constexpr pavrin::shell::AssetTable kTable{" << key
      << "ULL, kDisplacements, kEntries};\n"
      << "  return kTable;\n}\n";
  if (!ns.empty()) out << "\n}  // namespace " << ns << "\n";

  std::ofstream file(output, std::ios::binary | std::ios::trunc);
  file << out.str();
  if (!file.flush()) die("cannot write " + output);
  return 0;
}
