// Lookup + decompression time of every interface file, and their median.
//   pavrin-asset-bench [rounds]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pavrin/shell/asset_table.h"
#include "pavrin/ui/interface.h"

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const pavrin::shell::AssetTable& table = pavrin::ui::interface_files();
  struct Row {
    std::string path;
    std::size_t size;
    std::size_t compressed;
    double micros;
  };
  std::vector<Row> rows;
  std::size_t sink = 0;
  for (const auto& e : table.entries) {
    std::vector<double> samples;
    for (int r = 0; r < rounds; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      auto asset = pavrin::shell::load_asset(table, e.path);
      const auto t1 = std::chrono::steady_clock::now();
      sink += asset ? asset->bytes.size() : 0;
      samples.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
    rows.push_back({std::string(e.path), e.size, e.compressed_size, samples[samples.size() / 2]});
  }
  std::sort(rows.begin(), rows.end(),
            [](const Row& a, const Row& b) { return a.micros < b.micros; });
  std::size_t raw = 0;
  std::size_t packed = 0;
  for (const Row& r : rows) {
    std::printf("%9.2f us  %8zu -> %7zu bytes  %s\n", r.micros, r.size, r.compressed,
                r.path.c_str());
    raw += r.size;
    packed += r.compressed;
  }
  std::printf("\n%zu files, %zu bytes stored as %zu (%.1f%%)\n", rows.size(), raw, packed,
              raw ? 100.0 * static_cast<double>(packed) / static_cast<double>(raw) : 0.0);
  std::printf("median file: %.2f us (lookup + decompression, median of %d rounds each)\n",
              rows[rows.size() / 2].micros, rounds);
  std::printf("slowest file: %.2f us  %s\n", rows.back().micros, rows.back().path.c_str());
  return sink == 0 ? 1 : 0;
}
