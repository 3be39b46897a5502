// Helpers shared by the fuzz targets (beside the file helpers of
// tests/support/files.h): a private scratch directory removed when the
// process exits, exact-size copies of input bytes, a strict UTF-8 test,
// and the one way a target reports a property that does not hold (abort,
// so that libFuzzer saves the input).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Aborts with file, line and the failed condition.
#define FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : fuzz_fail(#condition, __FILE__, __LINE__))

[[noreturn]] void fuzz_fail(const char* what, const char* file, int line);

// A fresh directory under $TMPDIR (or /tmp), made on the first call and
// removed with everything in it when the process exits normally.
const std::string& fuzz_scratch_dir();

// Whether conversions can use replacement: null, or a replacement that
// itself converts to UTF-16 (one that does not makes them fail).
bool fuzz_usable_replacement(const char* replacement);

// The n bytes up to the first 0 as a malloc'ed string of exactly that
// size with its NUL, so that a read past its end is caught.
char* fuzz_c_string(const uint8_t* data, size_t n);
// The n bytes as host-order 16-bit units up to the first 0 unit, malloc'ed
// at exactly that size with its 0 unit.
uint16_t* fuzz_utf16_string(const uint8_t* data, size_t n);

// True when the n bytes are strict UTF-8: shortest forms only, no
// surrogates, nothing above U+10FFFF, no NUL byte, and neither U+FFFE nor
// U+FFFF, which the UTF-16 side of the conversions refuses.
bool fuzz_strict_utf8(const char* s, size_t n);
