// Time of one bundle installation (unpack, checks, swap) of an update archive, median of the
// rounds. The archive is a gzip-compressed tar of a bundle whose Info.plist names VERSION.
//   pavrin-bundle-install-bench ARCHIVE VERSION [rounds]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pavrin/shell/bundle_install.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: pavrin-bundle-install-bench ARCHIVE VERSION [rounds]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string archive((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 20;
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() / ("pavrin-bundle-bench." + std::to_string(::getpid()));
  const fs::path bundle = dir / "Pavrin.app";
  fs::create_directories(bundle / "Contents");
  pavrin::shell::BundleChecks checks;
  checks.version = argv[2];
  checks.running_version = "0.0.1";
  std::vector<double> samples;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    auto done = pavrin::shell::install_bundle(archive, bundle, checks);
    const auto t1 = std::chrono::steady_clock::now();
    if (!done) {
      std::fprintf(stderr, "install failed: %s\n", done.error().c_str());
      fs::remove_all(dir);
      return 1;
    }
    samples.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  fs::remove_all(dir);
  std::sort(samples.begin(), samples.end());
  std::printf("archive %zu bytes, %d rounds: median %.1f ms, min %.1f ms, max %.1f ms\n",
              archive.size(), rounds, samples[samples.size() / 2], samples.front(), samples.back());
  return 0;
}
