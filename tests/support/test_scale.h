// One knob for the long randomized runs: KAVREL_TEST_SCALE=N multiplies the
// rounds of every power-cut, kill and model test (default 1, the size the
// suite runs in CI). Larger runs need no edit of any test.
#ifndef KAVREL_TESTS_TEST_SCALE_H
#define KAVREL_TESTS_TEST_SCALE_H

#include <cstdlib>

inline int kavrelTestScale() {
  const char *z = std::getenv("KAVREL_TEST_SCALE");
  const long n = z ? std::strtol(z, nullptr, 10) : 0;
  return n > 0 && n < 1000000 ? static_cast<int>(n) : 1;
}

#endif
