/*
 * Supports fuzz targets with input copies, checks and a scratch directory. Copies end at the first
 * terminator, are allocated with no slack, and are the caller's to free. The directory is made on
 * first use and shared by the whole process; a failed property aborts, which skips the exit
 * handler and leaves that directory behind.
 */
#include "fuzz/fuzz_support.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/support/files.h"
#include "vimu/utf.h"

namespace {

std::string* scratch = nullptr;

void remove_scratch() {
  if (scratch != nullptr) remove_tree(*scratch);
}

}  // namespace

// The build lets undefined behaviour be reported and carried on from; a
// fuzz run must stop at the first report so that libFuzzer saves the input.
extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

void fuzz_fail(const char* what, const char* file, int line) {
  fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
  abort();
}

const std::string& fuzz_scratch_dir() {
  if (scratch == nullptr) {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    pattern += "/vimu-fuzz-XXXXXX";
    // mkdtemp replaces the X's inside pattern itself, so pattern holds the real path afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
      perror("mkdtemp");
      exit(1);
    }
    // Never deleted, so the exit handler can still read the path whatever order static objects are
    // destroyed in.
    scratch = new std::string(pattern);
    atexit(remove_scratch);
  }
  return *scratch;
}

bool fuzz_usable_replacement(const char* replacement) {
  return replacement == nullptr || utf8_to_utf16(replacement, nullptr, nullptr, nullptr) == 1;
}

char* fuzz_c_string(const uint8_t* data, size_t n) {
  size_t length = n > 0 ? strnlen(reinterpret_cast<const char*>(data), n) : 0;
  char* s = static_cast<char*>(malloc(length + 1));
  if (length > 0) memcpy(s, data, length);
  s[length] = '\0';
  return s;
}

uint16_t* fuzz_utf16_string(const uint8_t* data, size_t n) {
  size_t count = 0;
  // An odd last byte is dropped: n = 5 gives at most two units. memcpy reads each one because data
  // may be unaligned.
  while (count < n / 2) {
    uint16_t unit;
    memcpy(&unit, data + 2 * count, sizeof unit);
    if (unit == 0) break;
    ++count;
  }
  uint16_t* s = static_cast<uint16_t*>(malloc((count + 1) * sizeof(uint16_t)));
  if (count > 0) memcpy(s, data, count * sizeof(uint16_t));
  s[count] = 0;
  return s;
}

bool fuzz_strict_utf8(const char* s, size_t n) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c == 0) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t length;
    uint32_t value;
    uint32_t least;
    // C0 and C1 could lead only overlong forms, so they are refused. E2 82 AC starts at 2, grows
    // to 0x82, then 0x20AC, which passes least = 0x800; E0 80 80 gives 0 and fails.
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2, value = c & 0x1F, least = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3, value = c & 0x0F, least = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4, value = c & 0x07, least = 0x10000;
    } else {
      return false;
    }
    if (n - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      value = value << 6 | (p[i + k] & 0x3F);
    }
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF) ||
        value == 0xFFFE || value == 0xFFFF) {
      return false;
    }
    i += length;
  }
  return true;
}
