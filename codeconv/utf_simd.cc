// SSSE3 kernels of the UTF conversions, for any mix of ASCII, two- and
// three-byte characters without a branch per character.
//
// UTF-8 to UTF-16, 16 bytes at a time: every position is decoded as if a
// character started there (one, two and three bytes wide, the widest its
// first byte allows), the positions that hold continuation bytes are
// dropped by a shuffle, and the block is taken only when its continuation
// bytes are exactly those its first bytes call for. The two bytes after
// the block are read so that a character starting near its end is whole.
//
// UTF-16 to UTF-8, 8 units at a time: each unit is written as its three
// candidate bytes in a 32-bit lane, and a shuffle chosen by the units'
// lengths packs the bytes each unit needs.
#include "codeconv/utf_simd.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <array>
#include <cstddef>

namespace {

// Shuffles that gather, in order, the 16-bit lanes named by the bits of an
// 8-bit mask, and their count (no popcount instruction needed).
struct LaneGather {
  alignas(16) std::array<std::array<uint8_t, 16>, 256> shuffle{};
  std::array<uint8_t, 256> count{};
};
constexpr LaneGather LANE_GATHER = [] {
  LaneGather t;
  for (unsigned mask = 0; mask < 256; ++mask) {
    unsigned k = 0;
    for (unsigned lane = 0; lane < 8; ++lane) {
      if (!(mask >> lane & 1)) continue;
      t.shuffle[mask][2 * k] = static_cast<uint8_t>(2 * lane);
      t.shuffle[mask][2 * k + 1] = static_cast<uint8_t>(2 * lane + 1);
      ++k;
    }
    t.count[mask] = static_cast<uint8_t>(k);
    for (unsigned i = 2 * k; i < 16; ++i) t.shuffle[mask][i] = 0x80;
  }
  return t;
}();

// For four units whose lengths are coded two bits each (0: one byte, 1:
// two, 3: three), the shuffle that packs the bytes each needs from its
// 32-bit lane, and their count.
struct BytePack {
  alignas(16) std::array<std::array<uint8_t, 16>, 256> shuffle{};
  std::array<uint8_t, 256> length{};
};
constexpr BytePack BYTE_PACK = [] {
  BytePack t;
  for (unsigned code = 0; code < 256; ++code) {
    unsigned k = 0;
    for (unsigned unit = 0; unit < 4; ++unit) {
      unsigned field = code >> (2 * unit) & 3;
      unsigned bytes = field == 0 ? 1 : field == 1 ? 2 : 3;
      for (unsigned b = 0; b < bytes; ++b)
        t.shuffle[code][k++] = static_cast<uint8_t>(4 * unit + b);
    }
    t.length[code] = static_cast<uint8_t>(k);
    for (unsigned i = k; i < 16; ++i) t.shuffle[code][i] = 0x80;
  }
  return t;
}();

// The kernels are written once for SSSE3 and compiled twice: for SSSE3,
// and for AVX2 processors, where the same operations in the VEX encoding
// (three operands, no register copies) run faster.
#define VIMU_SSSE3 __attribute__((target("ssse3")))
#define VIMU_AVX2 __attribute__((target("avx2")))
#define VIMU_KERNEL_BODY __attribute__((target("ssse3"), always_inline)) inline

// Mask of the bytes of v that are below limit, taken as signed.
VIMU_KERNEL_BODY unsigned bytes_below(__m128i v, char limit) {
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(v, _mm_set1_epi8(limit))));
}

// Units of the eight positions whose first bytes are in b0 (16-bit lanes)
// and next two bytes in b1, b2: each decoded as wide as its first byte
// says (a continuation byte gives a unit that is dropped).
VIMU_KERNEL_BODY __m128i decode_positions(__m128i b0, __m128i b1, __m128i b2) {
  const __m128i low6 = _mm_set1_epi16(0x3F);
  __m128i t1 = _mm_and_si128(b1, low6);
  __m128i t2 = _mm_and_si128(b2, low6);
  __m128i two = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(b0, _mm_set1_epi16(0x1F)), 6), t1);
  __m128i three = _mm_or_si128(_mm_or_si128(_mm_slli_epi16(b0, 12), _mm_slli_epi16(t1, 6)), t2);
  __m128i is_two = _mm_cmpgt_epi16(b0, _mm_set1_epi16(0xBF));
  __m128i is_three = _mm_cmpgt_epi16(b0, _mm_set1_epi16(0xDF));
  __m128i unit = _mm_or_si128(_mm_and_si128(is_two, two), _mm_andnot_si128(is_two, b0));
  return _mm_or_si128(_mm_and_si128(is_three, three), _mm_andnot_si128(is_three, unit));
}

// Stores the lanes of units named by keep at o; returns how many.
VIMU_KERNEL_BODY unsigned store_kept(uint16_t* o, __m128i units, unsigned keep) {
  __m128i shuffle =
      _mm_load_si128(reinterpret_cast<const __m128i*>(LANE_GATHER.shuffle[keep].data()));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_shuffle_epi8(units, shuffle));
  return LANE_GATHER.count[keep];
}

// Stores the bytes the four units in lanes need, their lengths coded in
// code; returns how many.
VIMU_KERNEL_BODY unsigned store_packed(char* o, __m128i lanes, unsigned code) {
  __m128i shuffle =
      _mm_load_si128(reinterpret_cast<const __m128i*>(BYTE_PACK.shuffle[code].data()));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_shuffle_epi8(lanes, shuffle));
  return BYTE_PACK.length[code];
}

VIMU_KERNEL_BODY void utf8_blocks(const unsigned char*& p_ref, const unsigned char* end,
                                  uint16_t*& o_ref) {
  const unsigned char* p = p_ref;
  uint16_t* o = o_ref;
  const __m128i zero = _mm_setzero_si128();
  while (end - p >= 18) {
    __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    unsigned high = static_cast<unsigned>(_mm_movemask_epi8(v0));
    if (high == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi8(v0, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 8), _mm_unpackhi_epi8(v0, zero));
      p += 16;
      o += 16;
      continue;
    }
    __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2));
    // As signed bytes: continuations 0x80..0xBF lie below -64, first bytes
    // of three bytes 0xE0.. at -32 and above, of four or more 0xF0.. at -16.
    unsigned cont = bytes_below(v0, -64);
    unsigned lead_three = ~bytes_below(v0, -32) & high;
    if (~bytes_below(v0, -16) & high) break;
    unsigned lead_two = high & ~cont & ~lead_three;
    // The continuations each first byte calls for, up to bytes 16 and 17.
    unsigned expected = (lead_two << 1) | (lead_three << 1) | (lead_three << 2);
    unsigned cont_after = (bytes_below(v2, -64) >> 14) << 16;
    if ((expected & 0xFFFF) != cont || (expected & ~(cont | cont_after)) != 0) break;

    __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    __m128i low = decode_positions(_mm_unpacklo_epi8(v0, zero), _mm_unpacklo_epi8(v1, zero),
                                   _mm_unpacklo_epi8(v2, zero));
    __m128i high_half = decode_positions(_mm_unpackhi_epi8(v0, zero), _mm_unpackhi_epi8(v1, zero),
                                         _mm_unpackhi_epi8(v2, zero));
    unsigned starts = ~cont & 0xFFFF;
    o += store_kept(o, low, starts & 0xFF);
    o += store_kept(o, high_half, starts >> 8);
    // A character that starts in the block and ends after it comes whole.
    unsigned overhang = expected >> 16;  // bits of bytes 16 and 17
    p += 16 + (overhang & 1) + (overhang >> 1);
  }
  p_ref = p;
  o_ref = o;
}

VIMU_KERNEL_BODY void utf16_blocks(const uint16_t*& p_ref, const uint16_t* end, char*& o_ref) {
  const uint16_t* p = p_ref;
  char* o = o_ref;
  const __m128i zero = _mm_setzero_si128();
  while (end - p >= 8) {
    __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i one_byte =
        _mm_cmpeq_epi16(_mm_and_si128(u, _mm_set1_epi16(static_cast<short>(0xFF80))), zero);
    if (_mm_movemask_epi8(one_byte) == 0xFFFF) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(u, u));
      p += 8;
      o += 8;
      continue;
    }
    __m128i top5 = _mm_and_si128(u, _mm_set1_epi16(static_cast<short>(0xF800)));
    __m128i surrogate = _mm_cmpeq_epi16(top5, _mm_set1_epi16(static_cast<short>(0xD800)));
    __m128i noncharacter = _mm_cmpeq_epi16(_mm_or_si128(u, _mm_set1_epi16(1)),
                                           _mm_set1_epi16(static_cast<short>(0xFFFF)));
    if (_mm_movemask_epi8(_mm_or_si128(surrogate, noncharacter))) break;

    __m128i three_bytes = _mm_xor_si128(_mm_cmpeq_epi16(top5, zero), _mm_set1_epi16(-1));
    __m128i two_bytes = _mm_andnot_si128(three_bytes, _mm_xor_si128(one_byte, _mm_set1_epi16(-1)));
    const __m128i low6 = _mm_set1_epi16(0x3F);
    const __m128i mark = _mm_set1_epi16(0x80);
    __m128i last = _mm_or_si128(_mm_and_si128(u, low6), mark);
    __m128i middle = _mm_or_si128(_mm_and_si128(_mm_srli_epi16(u, 6), low6), mark);
    __m128i lead_three = _mm_or_si128(_mm_srli_epi16(u, 12), _mm_set1_epi16(0xE0));
    __m128i lead_two = _mm_or_si128(_mm_srli_epi16(u, 6), _mm_set1_epi16(0xC0));
    // Per unit: first byte, second byte (in the high byte), third byte.
    __m128i first =
        _mm_or_si128(_mm_and_si128(three_bytes, lead_three),
                     _mm_or_si128(_mm_and_si128(two_bytes, lead_two), _mm_and_si128(one_byte, u)));
    __m128i second =
        _mm_or_si128(_mm_and_si128(three_bytes, middle), _mm_andnot_si128(three_bytes, last));
    __m128i first_two = _mm_or_si128(first, _mm_slli_epi16(second, 8));
    __m128i third = _mm_and_si128(three_bytes, last);
    // Lengths coded two bits a unit: bit 0 past one byte, bit 1 three bytes.
    unsigned code = (static_cast<unsigned>(_mm_movemask_epi8(one_byte)) ^ 0x5555) & 0x5555;
    code |= static_cast<unsigned>(_mm_movemask_epi8(three_bytes)) & 0xAAAA;
    o += store_packed(o, _mm_unpacklo_epi16(first_two, third), code & 0xFF);
    o += store_packed(o, _mm_unpackhi_epi16(first_two, third), code >> 8);
    p += 8;
  }
  p_ref = p;
  o_ref = o;
}

VIMU_SSSE3 void utf8_blocks_ssse3(const unsigned char*& p, const unsigned char* end, uint16_t*& o) {
  utf8_blocks(p, end, o);
}
VIMU_AVX2 void utf8_blocks_avx2(const unsigned char*& p, const unsigned char* end, uint16_t*& o) {
  utf8_blocks(p, end, o);
}
VIMU_SSSE3 void utf16_blocks_ssse3(const uint16_t*& p, const uint16_t* end, char*& o) {
  utf16_blocks(p, end, o);
}
VIMU_AVX2 void utf16_blocks_avx2(const uint16_t*& p, const uint16_t* end, char*& o) {
  utf16_blocks(p, end, o);
}

}  // namespace

SimdLevel utf_simd_level() {
  static const SimdLevel level = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return SimdLevel::AVX2;
    if (__builtin_cpu_supports("ssse3")) return SimdLevel::SSSE3;
    return SimdLevel::NONE;
  }();
  return level;
}

void utf8_to_utf16_simd(SimdLevel level, const unsigned char*& p, const unsigned char* end,
                        uint16_t*& o) {
  if (level == SimdLevel::AVX2) {
    utf8_blocks_avx2(p, end, o);
  } else if (level == SimdLevel::SSSE3) {
    utf8_blocks_ssse3(p, end, o);
  }
}

void utf16_to_utf8_simd(SimdLevel level, const uint16_t*& p, const uint16_t* end, char*& o) {
  if (level == SimdLevel::AVX2) {
    utf16_blocks_avx2(p, end, o);
  } else if (level == SimdLevel::SSSE3) {
    utf16_blocks_ssse3(p, end, o);
  }
}

#else

SimdLevel utf_simd_level() { return SimdLevel::NONE; }
void utf8_to_utf16_simd(SimdLevel, const unsigned char*&, const unsigned char*, uint16_t*&) {}
void utf16_to_utf8_simd(SimdLevel, const uint16_t*&, const uint16_t*, char*&) {}

#endif
