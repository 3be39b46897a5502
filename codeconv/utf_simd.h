// The SIMD kernels of the UTF-8 / UTF-16 conversions (SSSE3, AVX2,
// AVX-512), the count of UTF-16 units, and the run-time test of the
// processor for them. A kernel converts blocks of input that hold only the
// kinds it knows (well-formed UTF-8 of one to three bytes in their
// shortest forms, no surrogate among them; UTF-16 units other than
// surrogates, 0xFFFE and 0xFFFF) and stops before the first block that
// holds anything else, or when too little input is left for a block; the
// per-character loop of utf_run.cc takes over from there.
// What a kernel writes for a block is exactly what that loop writes for
// it. Kernels store whole vectors: the output needs room for the worst
// case of the input left (two units a byte, four bytes a unit), or for the
// slack of utf_run.h. No state.
#pragma once

#include <cstddef>
#include <cstdint>

// Kernels by the instructions they use, each level running on every
// processor that runs the next; NONE converts nothing.
enum class SimdLevel { NONE, SSSE3, AVX2, AVX512 };

// The best level this processor runs (NONE off x86 and without SSSE3).
SimdLevel utf_simd_level();
// Converts UTF-8 from p onto o with the kernel of level (one this
// processor runs), advancing both past what it converted.
void utf8_to_utf16_simd(SimdLevel level, const unsigned char*& p, const unsigned char* end,
                        uint16_t*& o);
// Converts UTF-16 from p onto o with the kernel of level (one this
// processor runs), advancing both past what it converted.
void utf16_to_utf8_simd(SimdLevel level, const uint16_t*& p, const uint16_t* end, char*& o);
// Units before the 0 unit of s (not null), with the instructions of level
// (one this processor runs); reads nothing past the aligned vector that
// holds the 0 unit.
size_t utf16_units(SimdLevel level, const uint16_t* s);
