// Knobs for a table of stand-in cases, each written as "program/name=value".
#pragma once

#include <string>
#include <vector>

#include "pavrin/testing/temp_dir.h"

namespace pavrin::testing {

inline void write_knobs(const TempDir& state, const std::vector<std::string>& knobs) {
  for (const std::string& k : knobs) {
    const auto eq = k.find('=');
    write_file(state / k.substr(0, eq), k.substr(eq + 1));
  }
}

}  // namespace pavrin::testing
