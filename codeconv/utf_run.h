// The conversion loops that both UTF-8 / UTF-16 interfaces drive: the
// 0-ended, allocating calls of <vimu/utf.h> and the length-in, buffer-out
// calls of <vimu/utf_buffer.h>. A run converts input onto an output that
// has room for it, with the SIMD kernels of a level where they apply, and
// stops at the first sequence it must not convert by itself: one to be
// replaced (the driver writes the replacement, growing or checking its
// output) or one that fails the conversion. The drivers own the output,
// the replacement and its flag. No state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codeconv/utf_simd.h"

// Why a run stopped. DONE: at or past its limit; REPLACE: before a sequence
// of `length` units or bytes to replace; MALFORMED: before the sequence
// that fails the conversion.
enum class RunStop { DONE, REPLACE, MALFORMED };

struct RunResult {
  RunStop stop;
  size_t length;  // of the sequence to replace
};

// Units a run of UTF-8 writes at most beyond one per byte it consumes (a
// kernel's whole-vector stores), and bytes a UTF-16 run writes beyond three
// per unit. An output with that much room past the worst case is enough.
inline constexpr size_t UTF8_RUN_SLACK_UNITS = 80;
inline constexpr size_t UTF16_RUN_SLACK_BYTES = 256;

// Converts the UTF-8 from p onto o until p reaches limit (a sequence begun
// before limit is taken whole, up to end), advancing both. A 0 byte is a
// character; inside a sequence it fails it. Writes at most one unit per
// byte consumed, plus UTF8_RUN_SLACK_UNITS beyond.
RunResult utf8_run(SimdLevel level, const unsigned char*& p, const unsigned char* limit,
                   const unsigned char* end, uint16_t*& o);
// Converts the UTF-16 from p onto o until p reaches limit (a pair begun
// before limit is taken whole, up to end), advancing both. A 0 unit is a
// character; after a high surrogate it fails it. Writes at most three
// bytes per unit consumed, plus UTF16_RUN_SLACK_BYTES beyond.
RunResult utf16_run(SimdLevel level, const uint16_t*& p, const uint16_t* limit,
                    const uint16_t* end, char*& o);
