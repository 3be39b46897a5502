// UTF-16 and 32-bit string operations, the printable rendering of UTF-16
// and the checks on UTF-8 strings. No state.
#include "vimu/utf.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "codeconv/unit_count.h"
#include "codeconv/utf_simd.h"

namespace {

// Units before the 0 unit; 0 for null.
template <typename T>
int length_of(const T* s) {
  return s ? static_cast<int>(units_before_end(s)) : 0;
}

template <typename T>
T* copy_with_end(T* dst, const T* src) {
  if (!src) {
    dst[0] = 0;
    return dst;
  }
  memcpy(dst, src, (static_cast<size_t>(length_of(src)) + 1) * sizeof(T));
  return dst;
}

// Null sorts before everything; returns 2 when neither is null.
int compare_nulls(const uint16_t* a, const uint16_t* b) {
  if (!a) return b ? -1 : 0;
  if (!b) return 1;
  return 2;
}

// Compares at most limit pairs; stops at a difference or a shared 0 unit.
int compare_units(const uint16_t* a, const uint16_t* b, size_t limit) {
  for (size_t i = 0; i < limit; ++i) {
    if (a[i] != b[i]) return static_cast<int>(a[i]) - static_cast<int>(b[i]);
    if (a[i] == 0) break;
  }
  return 0;
}

}  // namespace

int utf16_length(const uint16_t* s) {
  return s ? static_cast<int>(utf16_units(utf_simd_level(), s)) : 0;
}

int str32_length(const uint32_t* s) { return length_of(s); }

uint16_t* utf16_copy(uint16_t* dst, const uint16_t* src) { return copy_with_end(dst, src); }

uint32_t* str32_copy(uint32_t* dst, const uint32_t* src) { return copy_with_end(dst, src); }

uint16_t* utf16_copy_n(uint16_t* dst, const uint16_t* src, int count) {
  int i = 0;
  if (src) {
    for (; i < count && src[i]; ++i) dst[i] = src[i];
  }
  for (; i < count; ++i) dst[i] = 0;
  return dst;
}

uint16_t* utf16_concat(uint16_t* dst, const uint16_t* src) {
  if (src) copy_with_end(dst + length_of(dst), src);
  return dst;
}

int utf16_compare(const uint16_t* a, const uint16_t* b) {
  int nulls = compare_nulls(a, b);
  if (nulls != 2) return nulls;
  return compare_units(a, b, SIZE_MAX);
}

int utf16_compare_n(const uint16_t* a, const uint16_t* b, int count) {
  int nulls = compare_nulls(a, b);
  if (nulls != 2) return nulls;
  if (count <= 0) return 0;
  return compare_units(a, b, static_cast<size_t>(count));
}

uint16_t* utf16_dup(const uint16_t* s) {
  if (!s) return nullptr;
  size_t bytes = (static_cast<size_t>(length_of(s)) + 1) * sizeof(uint16_t);
  auto* copy = static_cast<uint16_t*>(malloc(bytes));
  if (copy) memcpy(copy, s, bytes);
  return copy;
}

int utf16_printable(char* out, int out_size, const uint16_t* s, int max_units) {
  static const char HEX[] = "0123456789abcdef";
  if (out_size < 1) return 0;
  int written = 0;
  for (int i = 0; s && i < max_units && s[i]; ++i) {
    unsigned u = s[i];
    // Room left for this item and the final 0 byte.
    int room = out_size - written;
    if (u >= 32 && u <= 126) {
      if (room < 2) break;
      out[written++] = static_cast<char>(u);
    } else {
      if (room < 8) break;
      char* item = out + written;
      item[0] = '(';
      item[1] = 'x';
      for (int d = 0; d < 4; ++d) item[2 + d] = HEX[(u >> (12 - 4 * d)) & 0xF];
      item[6] = ')';
      written += 7;
    }
  }
  out[written] = 0;
  return written;
}

int utf16_is_bmp(const uint16_t* s) {
  for (; *s; ++s) {
    if (*s >= 0xD800 && *s <= 0xDFFF) return 0;
  }
  return 1;
}

int utf8_is_bmp(const char* s) {
  for (; *s; ++s) {
    if (static_cast<unsigned char>(*s) >= 0xF0) return 0;
  }
  return 1;
}

int utf8_prefix_bytes(const char* s, int units) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  if (*p == 0) return 0;
  // The first character alone takes a count of 0 or less below 0.
  if (units <= 0) return -1;
  int bytes = 0;
  for (;;) {
    unsigned char b = p[bytes];
    int len;
    if (b < 0x80) len = 1;
    else if (b < 0xC0) return -1;
    else if (b < 0xE0) len = 2;
    else if (b < 0xF0) len = 3;
    else if (b < 0xF8) len = 4;
    else if (b < 0xFC) len = 5;
    else if (b < 0xFE) len = 6;
    else return -1;
    for (int i = 1; i < len; ++i) {
      if ((p[bytes + i] & 0xC0) != 0x80) return -1;  // also the final 0 byte
    }
    if (bytes > INT_MAX - len) return -1;
    bytes += len;
    units -= len >= 4 ? 2 : 1;
    if (units < 0) return -1;  // the count ends inside a surrogate pair
    if (units == 0 || p[bytes] == 0) return bytes;
  }
}
