// The AVX-512 kernels of the UTF conversions (AVX-512 BW, VL, VBMI and
// VBMI2, with BMI2), run only where the processor has all of them: the
// block kernels by utf_simd.cc, between blocks of the AVX2 kernels, and
// the masked kernels of the last stretch by the buffer calls
// (utf_buffer.cc). The block kernels convert the blocks of 64 bytes or 32
// units that they take, as the narrower kernels do, and stop before the
// first they do not. No state.
#pragma once

#include <cstddef>
#include <cstdint>

// True when this processor runs these kernels.
bool utf_simd512_supported();
// Converts 64-byte blocks of UTF-8 from p onto o while they hold only
// well-formed characters of one to three bytes, advancing both; o needs
// room for one unit a byte and a block's 64 units beyond.
void utf8_blocks_avx512(const unsigned char*& p, const unsigned char* end, uint16_t*& o);
// Converts 32-unit blocks of UTF-16 from p onto o while they hold no
// surrogate, 0xFFFE or 0xFFFF, advancing both; o needs room for three
// bytes a unit and 128 bytes beyond.
void utf16_blocks_avx512(const uint16_t*& p, const uint16_t* end, char*& o);
// Converts all of the UTF-8 from p to end (1 to 64 bytes) onto o with
// loads and stores masked to it, advancing both; nothing is read past end
// nor written past what is converted, which must fit before o_end. False,
// with nothing advanced, when it holds what the kernel does not take.
bool utf8_last_avx512(const unsigned char*& p, const unsigned char* end, uint16_t*& o,
                      const uint16_t* o_end);
// As utf8_last_avx512 for 1 to 64 units of UTF-16, 32 a step; false when
// a step fails, both advanced past the steps taken.
bool utf16_last_avx512(const uint16_t*& p, const uint16_t* end, char*& o, const char* o_end);

// What the short kernels return when they do not take a string.
inline constexpr size_t SHORT_REFUSED = SIZE_MAX;
// Converts the n bytes of UTF-8 at p (1 to 64), the whole of the input,
// into the room units at o, reading nothing past p + n and writing
// nothing past o + room: the units written, or SHORT_REFUSED when it holds
// what the kernel does not take or does not fit (what was written before
// it found out is left).
size_t utf8_short_avx512(const unsigned char* p, size_t n, uint16_t* o, size_t room);
// As utf8_short_avx512 for n units of UTF-16 (1 to 64) into room bytes.
size_t utf16_short_avx512(const uint16_t* p, size_t n, char* o, size_t room);
