// Counting the units of a 0-ended string of 16- or 32-bit units, which
// every conversion from UTF-16 does first. No state.
#pragma once

#include <cstddef>

// Units before the 0 unit of s (not null). Four tests a step halve the
// loop's cost; each stops at the 0 unit, so nothing past it is read.
template <typename T>
inline size_t units_before_end(const T* s) {
  const T* p = s;
  while (p[0] && p[1] && p[2] && p[3]) p += 4;
  while (*p) ++p;
  return static_cast<size_t>(p - s);
}
