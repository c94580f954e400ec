// Small helpers shared by the value and record tests: a value cell released
// at scope exit, and hex dumps of encoded bytes.
#ifndef KAVREL_VDBE_VALUE_TESTUTIL_H
#define KAVREL_VDBE_VALUE_TESTUTIL_H

#include <string>

#include "vdbe/value.h"

namespace valuetest {

struct Cell {
  Mem m;
  explicit Cell(kavrel3 *db = nullptr) { kavrel3VdbeMemInit(&m, db); }
  ~Cell() { kavrel3VdbeMemRelease(&m); }
  Cell(const Cell &) = delete;
  Cell &operator=(const Cell &) = delete;
  Mem *get() { return &m; }
  Mem *operator->() { return &m; }
};

inline std::string hexOf(const void *p, int n) {
  static const char *digits = "0123456789ABCDEF";
  std::string s;
  const auto *b = static_cast<const unsigned char *>(p);
  for (int i = 0; i < n; i++) {
    if (i) s += ' ';
    s += digits[b[i] >> 4];
    s += digits[b[i] & 15];
  }
  return s;
}

}  // namespace valuetest

#endif
