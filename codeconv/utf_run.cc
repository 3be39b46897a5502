// The per-character loops of the UTF conversions, around the SIMD kernels
// (utf_simd.h) that convert blocks of ASCII, two- and three-byte
// characters in any mix where the processor has them. The loop takes every
// other character and the ends, and everything on processors without
// kernels, with runs of ASCII a machine word at a time.
//
// UTF-8 is decoded strictly: an overlong form (C0 AF is not '/'), an
// encoded surrogate (ED A0 80 .. ED BF BF) and a four-byte form of a value
// below 0x10000 fail the conversion, as a stray continuation byte does; no
// value reached by them can slip past a check of the converted text.
#include "codeconv/utf_run.h"

#include <bit>
#include <cstring>

#include "codeconv/ascii_run.h"

namespace {

// After a kernel stops, the loop converts at least this much input (a
// kernel's block) before the kernel tries again.
constexpr std::ptrdiff_t LOOP_STRETCH_UNITS = 8;
constexpr std::ptrdiff_t LOOP_STRETCH_BYTES = 16;

// 0x0800..0xD7FF and 0xE000..0xFFFD: three bytes of UTF-8.
inline bool is_three_byte_unit(uint32_t u) {
  return u - 0x800 < 0xD800 - 0x800 || u - 0xE000 < 0xFFFE - 0xE000;
}

// Eight bytes at p, the first in the lowest byte.
inline uint64_t load_le64(const unsigned char* p) {
  uint64_t word;
  memcpy(&word, p, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

// The unit of the three-byte sequence in the low bytes of seq, first byte
// lowest, whose bytes have the right forms.
inline uint16_t decode_three(uint64_t seq) {
  return static_cast<uint16_t>(((seq & 0x0F) << 12) | ((seq >> 2) & 0x0FC0) |
                               ((seq >> 16) & 0x3F));
}

// A three-byte value that is neither overlong nor a surrogate.
inline bool is_shortest_three(uint32_t u) { return u >= 0x800 && (u - 0xD800) >= 0x800; }

inline bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length of the sequence that lead byte b (0xC0..0xFD) opens.
inline size_t sequence_length(unsigned char b) {
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  if (b < 0xF8) return 4;
  if (b < 0xFC) return 5;
  return 6;
}

// Decodes the sequence of len bytes at p (all of them there, none 0) into
// units at o: DONE when converted, REPLACE for one to be replaced (a byte
// that is not a continuation, a value above 0x10FFFF, five and six bytes),
// MALFORMED for an overlong form or an encoded surrogate.
inline RunStop decode_sequence(const unsigned char* p, size_t len, uint16_t*& o) {
  switch (len) {
    case 2: {
      if (!is_continuation(p[1])) return RunStop::REPLACE;
      uint32_t v = ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
      if (v < 0x80) return RunStop::MALFORMED;
      *o++ = static_cast<uint16_t>(v);
      return RunStop::DONE;
    }
    case 3: {
      if (!is_continuation(p[1]) || !is_continuation(p[2])) return RunStop::REPLACE;
      uint32_t v = ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
      if (!is_shortest_three(v)) return RunStop::MALFORMED;
      *o++ = static_cast<uint16_t>(v);
      return RunStop::DONE;
    }
    case 4: {
      if (!is_continuation(p[1]) || !is_continuation(p[2]) || !is_continuation(p[3]))
        return RunStop::REPLACE;
      uint32_t v = ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) |
                   (p[3] & 0x3Fu);
      if (v > 0x10FFFF) return RunStop::REPLACE;
      if (v < 0x10000) return RunStop::MALFORMED;
      uint32_t w = v - 0x10000u;
      *o++ = static_cast<uint16_t>(0xD800u + (w >> 10));
      *o++ = static_cast<uint16_t>(0xDC00u + (w & 0x3FFu));
      return RunStop::DONE;
    }
    default:
      return RunStop::REPLACE;  // five and six bytes are never converted
  }
}

}  // namespace

RunResult utf16_run(SimdLevel level, const uint16_t*& p_ref, const uint16_t* limit,
                    const uint16_t* end, char*& o_ref) {
  const uint16_t* p = p_ref;
  char* o = o_ref;
  RunResult result{RunStop::DONE, 0};
  const bool simd = level != SimdLevel::NONE;
  while (p < limit) {
    if (simd) {
      utf16_to_utf8_simd(level, p, limit, o);
      if (p >= limit) break;
    }
    const uint16_t* stop =
        simd && limit - p > LOOP_STRETCH_UNITS ? p + LOOP_STRETCH_UNITS : limit;
    while (p < stop) {
      uint32_t u = *p;
      if (u < 0x80) {
        copy_ascii(p, limit, o);
      } else if (is_three_byte_unit(u)) {
        // A run of them: most of Japanese text.
        do {
          o[0] = static_cast<char>(0xE0 | (u >> 12));
          o[1] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
          o[2] = static_cast<char>(0x80 | (u & 0x3F));
          o += 3;
          ++p;
        } while (p < limit && is_three_byte_unit(u = *p));
      } else if (u < 0x800) {
        o[0] = static_cast<char>(0xC0 | (u >> 6));
        o[1] = static_cast<char>(0x80 | (u & 0x3F));
        o += 2;
        ++p;
      } else if (u < 0xDC00) {
        uint32_t low = p + 1 < end ? p[1] : 0;
        if (low == 0) {  // high surrogate before the end
          result.stop = RunStop::MALFORMED;
          goto out;
        }
        if (low < 0xDC00 || low > 0xDFFF) {  // the unit that breaks the pair goes with it
          result = {RunStop::REPLACE, 2};
          goto out;
        }
        uint32_t c = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
        o[0] = static_cast<char>(0xF0 | (c >> 18));
        o[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        o[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        o[3] = static_cast<char>(0x80 | (c & 0x3F));
        o += 4;
        p += 2;
      } else {
        result.stop = RunStop::MALFORMED;  // lone low surrogate, 0xFFFE or 0xFFFF
        goto out;
      }
    }
  }
out:
  p_ref = p;
  o_ref = o;
  return result;
}

RunResult utf8_run(SimdLevel level, const unsigned char*& p_ref, const unsigned char* limit,
                   const unsigned char* end, uint16_t*& o_ref) {
  const unsigned char* p = p_ref;
  uint16_t* o = o_ref;
  RunResult result{RunStop::DONE, 0};
  const bool simd = level != SimdLevel::NONE;
  while (p < limit) {
    if (simd) {
      utf8_to_utf16_simd(level, p, limit, o);
      if (p >= limit) break;
    }
    const unsigned char* stop =
        simd && limit - p > LOOP_STRETCH_BYTES ? p + LOOP_STRETCH_BYTES : limit;
    while (p < stop) {
      unsigned char b = *p;
      if (b < 0x80) {
        copy_ascii(p, limit, o);
        continue;
      }
      // A run of well-formed three-byte sequences (most of Japanese text),
      // each tested in one go.
      if ((b & 0xF0) == 0xE0) {
        const unsigned char* run = p;
        while (limit - p >= 6 && end - p >= 8) {
          uint64_t two = load_le64(p);
          if ((two & 0xC0C0F0C0C0F0ULL) != 0x8080E08080E0ULL) break;
          uint16_t first = decode_three(two);
          uint16_t second = decode_three(two >> 24);
          if (!is_shortest_three(first) || !is_shortest_three(second)) break;
          o[0] = first;
          o[1] = second;
          o += 2;
          p += 6;
        }
        while (limit - p >= 3) {
          uint64_t one = p[0] | (p[1] << 8) | (p[2] << 16);
          if ((one & 0xC0C0F0) != 0x8080E0 || !is_shortest_three(decode_three(one))) break;
          *o++ = decode_three(one);
          p += 3;
        }
        if (p != run) continue;
      }
      size_t len = sequence_length(b);
      // A stray continuation, 0xFE or 0xFF, or a string that ends inside a
      // sequence (a 0 byte within it is where a 0-ended string ends).
      bool malformed = b < 0xC0 || b >= 0xFE || static_cast<size_t>(end - p) < len;
      for (size_t i = 1; !malformed && i < len; ++i) malformed = p[i] == 0;
      RunStop decoded = malformed ? RunStop::MALFORMED : decode_sequence(p, len, o);
      if (decoded != RunStop::DONE) {
        result = {decoded, len};
        goto out;
      }
      p += len;
    }
  }
out:
  p_ref = p;
  o_ref = o;
  return result;
}
