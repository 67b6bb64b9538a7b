// How much longer than on an idle machine with a plain build a test may wait for a condition.
#pragma once

#include <chrono>
#include <cstdlib>

namespace pavrin::testing {

// The tree's factor (the sanitizers slow everything several times) times the load's, which
// the test command sets in PAVRIN_TEST_TIME_SCALE on a busy machine (default 1).
inline double test_time_scale() {
  static const double scale = [] {
#if defined(PAVRIN_TSAN)
    const double tree = 3;
#elif defined(PAVRIN_SANITIZE)
    const double tree = 2;
#else
    const double tree = 1;
#endif
    const char* text = std::getenv("PAVRIN_TEST_TIME_SCALE");
    const double load = text ? std::strtod(text, nullptr) : 1;
    return tree * (load >= 1 ? load : 1);
  }();
  return scale;
}

// A deadline of `limit` on an idle machine with a plain build, scaled for this run.
inline std::chrono::milliseconds scaled(std::chrono::milliseconds limit) {
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
      static_cast<double>(limit.count()) * test_time_scale()));
}

}  // namespace pavrin::testing
