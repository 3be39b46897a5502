// SSSE3 and AVX2 kernels of the UTF conversions, for any mix of ASCII,
// two- and three-byte characters without a branch per character.
//
// UTF-8 to UTF-16, 16 bytes at a time: every position is decoded as if a
// character started there (one, two and three bytes wide, as its first
// byte says), the positions that hold continuation bytes are dropped by a
// shuffle, and the block is taken only when its continuation bytes are
// exactly those called for. The two bytes after the block are read, so a
// character that starts near its end is decoded whole there; the next
// block still starts 16 bytes on and leaves out the continuation bytes
// that character took. A fixed stride keeps each load independent of the
// block before, which is what makes the kernel fast.
//
// UTF-16 to UTF-8, 8 units at a time: each unit is written as its three
// candidate bytes in a 32-bit lane, and a shuffle chosen by the units'
// lengths packs the bytes each unit needs.
//
// AVX2 takes blocks twice as wide (32 bytes, 16 units) with the same steps:
// the kernels are bound by their vector arithmetic, which AVX2 does for
// twice the input per instruction, and ASCII moves 32 bytes a step. The
// packing shuffles stay 128 bits wide (AVX2 shuffles within lanes), so a
// wide block is stored as four narrow ones. Where a wide block holds what
// the kernel does not take, its first half is still tried as an SSSE3
// block; processors without AVX2 run the SSSE3 kernels alone, and the
// tests and the fuzz target hold every level to the per-character loop.
// Where the processor has AVX-512 (utf_simd512.h), its kernels take
// blocks of 64 bytes or 32 units, and a block they do not take is tried as
// one of these before they try again.
#include "codeconv/utf_simd.h"

#include "codeconv/unit_count.h"
#include "codeconv/utf_simd512.h"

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

// Compiled for SSSE3 whatever the build's own target; run only where the
// processor has it.
#define VIMU_SSSE3 __attribute__((target("ssse3")))
#define VIMU_SSSE3_INLINE __attribute__((target("ssse3"), always_inline)) inline

// The top bits of v's bytes as a mask.
VIMU_SSSE3_INLINE unsigned byte_mask(__m128i v) {
  return static_cast<unsigned>(_mm_movemask_epi8(v));
}

// Stores the lanes of units named by keep at o; returns how many.
VIMU_SSSE3_INLINE unsigned store_kept(uint16_t* o, __m128i units, unsigned keep) {
  __m128i shuffle =
      _mm_load_si128(reinterpret_cast<const __m128i*>(LANE_GATHER.shuffle[keep].data()));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_shuffle_epi8(units, shuffle));
  return LANE_GATHER.count[keep];
}

// Units of the 16 positions of v0 (v1 and v2: the bytes one and two on),
// each decoded as wide as its first byte says, stored at o for the
// positions named by starts (a continuation byte gives a unit that is
// dropped); returns how many. The units are built as their low and high
// bytes, 16 at a time; without two-byte characters (with_two false), with
// less work.
template <bool with_two>
VIMU_SSSE3_INLINE unsigned decode_block(uint16_t* o, __m128i v0, __m128i v1, __m128i v2,
                                        unsigned starts) {
  const __m128i low6 = _mm_set1_epi8(0x3F);
  const __m128i top2 = _mm_set1_epi8(static_cast<char>(0xC0));
  const __m128i lead_three_min = _mm_set1_epi8(static_cast<char>(0xE0));
  // Byte shifts by 16-bit shifts: the masks drop the bits that crossed.
  __m128i is_three = _mm_cmpeq_epi8(_mm_max_epu8(v0, lead_three_min), v0);
  __m128i low = _mm_or_si128(_mm_and_si128(_mm_slli_epi16(v1, 6), top2), _mm_and_si128(v2, low6));
  __m128i high =
      _mm_or_si128(_mm_and_si128(_mm_slli_epi16(v0, 4), _mm_set1_epi8(static_cast<char>(0xF0))),
                   _mm_and_si128(_mm_srli_epi16(v1, 2), _mm_set1_epi8(0x0F)));
  low = _mm_or_si128(_mm_and_si128(is_three, low), _mm_andnot_si128(is_three, v0));
  high = _mm_and_si128(is_three, high);
  if constexpr (with_two) {
    __m128i at_least_two = _mm_cmpeq_epi8(_mm_max_epu8(v0, top2), v0);
    __m128i is_two = _mm_andnot_si128(is_three, at_least_two);
    __m128i low_two =
        _mm_or_si128(_mm_and_si128(_mm_slli_epi16(v0, 6), top2), _mm_and_si128(v1, low6));
    __m128i high_two = _mm_and_si128(_mm_srli_epi16(v0, 2), _mm_set1_epi8(0x07));
    low = _mm_or_si128(_mm_and_si128(is_two, low_two), _mm_andnot_si128(is_two, low));
    high = _mm_or_si128(high, _mm_and_si128(is_two, high_two));
  }
  unsigned n = store_kept(o, _mm_unpacklo_epi8(low, high), starts & 0xFF);
  return n + store_kept(o + n, _mm_unpackhi_epi8(low, high), starts >> 8);
}

// Stores the bytes the four units in lanes need, their lengths coded in
// code; returns how many.
VIMU_SSSE3_INLINE unsigned store_packed(char* o, __m128i lanes, unsigned code) {
  __m128i shuffle =
      _mm_load_si128(reinterpret_cast<const __m128i*>(BYTE_PACK.shuffle[code].data()));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_shuffle_epi8(lanes, shuffle));
  return BYTE_PACK.length[code];
}

// Signed-byte bounds of the kinds of UTF-8 bytes: continuations 0x80..0xBF
// lie below -64, first bytes of three bytes 0xE0.. above -33, of four or
// more 0xF0.. above -17.
constexpr char BELOW_LEAD = -64;
constexpr char FROM_THREE = -33;
constexpr char FROM_FOUR = -17;

// Signed-byte bounds of the second byte after E0 and ED: below A0 (an
// overlong form) and from A0 on (an encoded surrogate).
constexpr char BELOW_A0 = -96;
constexpr char FROM_A0 = -97;

// True when a block whose sequences have their continuations (v0 its
// bytes, v1 the bytes one on) holds an overlong form (lead C0 or C1, E0
// then below A0) or an encoded surrogate (ED then A0 or above); the loop
// then fails the conversion there.
VIMU_SSSE3_INLINE bool shortest_forms_fail(__m128i v0, __m128i v1) {
  __m128i overlong_two = _mm_cmpeq_epi8(_mm_and_si128(v0, _mm_set1_epi8(static_cast<char>(0xFE))),
                                        _mm_set1_epi8(static_cast<char>(0xC0)));
  __m128i overlong_three = _mm_and_si128(_mm_cmpeq_epi8(v0, _mm_set1_epi8(static_cast<char>(0xE0))),
                                         _mm_cmplt_epi8(v1, _mm_set1_epi8(BELOW_A0)));
  __m128i surrogate = _mm_and_si128(_mm_cmpeq_epi8(v0, _mm_set1_epi8(static_cast<char>(0xED))),
                                    _mm_cmpgt_epi8(v1, _mm_set1_epi8(FROM_A0)));
  return byte_mask(_mm_or_si128(overlong_two, _mm_or_si128(overlong_three, surrogate))) != 0;
}

// Converts the 16-byte block at p (the two bytes after it readable) onto
// o. carry: the continuation bytes at the block's start (bit 0, bit 1)
// that the block before took; updated for the next block. False, with
// nothing written, when the block holds what the kernel does not take.
VIMU_SSSE3_INLINE bool utf8_block16(const unsigned char* p, uint16_t*& o, unsigned& carry) {
  __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  unsigned high = byte_mask(v0);
  if (high == 0) {  // no carry either: those bytes would be continuations
    const __m128i zero = _mm_setzero_si128();
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi8(v0, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 8), _mm_unpackhi_epi8(v0, zero));
    o += 16;
    return true;
  }
  const __m128i below_lead = _mm_set1_epi8(BELOW_LEAD);
  __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2));
  unsigned cont = byte_mask(_mm_cmplt_epi8(v0, below_lead));
  unsigned lead_three = byte_mask(_mm_cmpgt_epi8(v0, _mm_set1_epi8(FROM_THREE))) & high;
  unsigned four = byte_mask(_mm_cmpgt_epi8(v0, _mm_set1_epi8(FROM_FOUR))) & high;
  unsigned lead_two = high & ~(cont | lead_three);
  // The continuations called for, by the carry and the block's first
  // bytes, up to bytes 16 and 17, must be the block's own, and those
  // two bytes where they are called for.
  unsigned expected = ((lead_two | lead_three) << 1) | (lead_three << 2) | carry;
  unsigned actual = cont | (byte_mask(_mm_cmplt_epi8(v2, below_lead)) >> 14) << 16;
  if (four | ((expected ^ actual) & (expected | 0xFFFF))) return false;

  __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
  if (shortest_forms_fail(v0, v1)) return false;
  unsigned starts = ~cont & 0xFFFF;
  o += lead_two ? decode_block<true>(o, v0, v1, v2, starts)
                : decode_block<false>(o, v0, v1, v2, starts);
  carry = expected >> 16;
  return true;
}

#define VIMU_AVX2 __attribute__((target("avx2")))
#define VIMU_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

// The top bits of v's 32 bytes as a mask.
VIMU_AVX2_INLINE uint32_t byte_mask(__m256i v) {
  return static_cast<uint32_t>(_mm256_movemask_epi8(v));
}

// As shortest_forms_fail for 32 bytes.
VIMU_AVX2_INLINE bool shortest_forms_fail(__m256i v0, __m256i v1) {
  __m256i overlong_two =
      _mm256_cmpeq_epi8(_mm256_and_si256(v0, _mm256_set1_epi8(static_cast<char>(0xFE))),
                        _mm256_set1_epi8(static_cast<char>(0xC0)));
  __m256i overlong_three =
      _mm256_and_si256(_mm256_cmpeq_epi8(v0, _mm256_set1_epi8(static_cast<char>(0xE0))),
                       _mm256_cmpgt_epi8(_mm256_set1_epi8(BELOW_A0), v1));
  __m256i surrogate =
      _mm256_and_si256(_mm256_cmpeq_epi8(v0, _mm256_set1_epi8(static_cast<char>(0xED))),
                       _mm256_cmpgt_epi8(v1, _mm256_set1_epi8(FROM_A0)));
  return byte_mask(_mm256_or_si256(overlong_two, _mm256_or_si256(overlong_three, surrogate))) != 0;
}

// As utf8_block16 for the 32-byte block at p (the two bytes after it
// readable), decoding all of it in one pass of the 16 positions' steps.
VIMU_AVX2_INLINE bool utf8_block32(const unsigned char* p, uint16_t*& o, unsigned& carry) {
  __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  uint32_t high = byte_mask(v0);
  if (high == 0) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o),
                        _mm256_cvtepu8_epi16(_mm256_castsi256_si128(v0)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 16),
                        _mm256_cvtepu8_epi16(_mm256_extracti128_si256(v0, 1)));
    o += 32;
    return true;
  }
  const __m256i below_lead = _mm256_set1_epi8(BELOW_LEAD);
  __m256i v2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2));
  uint32_t cont = byte_mask(_mm256_cmpgt_epi8(below_lead, v0));
  uint32_t lead_three = byte_mask(_mm256_cmpgt_epi8(v0, _mm256_set1_epi8(FROM_THREE))) & high;
  uint32_t four = byte_mask(_mm256_cmpgt_epi8(v0, _mm256_set1_epi8(FROM_FOUR))) & high;
  uint32_t lead_two = high & ~(cont | lead_three);
  uint64_t expected = (static_cast<uint64_t>(lead_two | lead_three) << 1) |
                      (static_cast<uint64_t>(lead_three) << 2) | carry;
  uint64_t actual = cont | static_cast<uint64_t>(byte_mask(_mm256_cmpgt_epi8(below_lead, v2)) >> 30)
                               << 32;
  if (four | ((expected ^ actual) & (expected | 0xFFFFFFFFULL))) return false;

  __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
  if (shortest_forms_fail(v0, v1)) return false;
  const __m256i low6 = _mm256_set1_epi8(0x3F);
  const __m256i top2 = _mm256_set1_epi8(static_cast<char>(0xC0));
  __m256i is_three =
      _mm256_cmpeq_epi8(_mm256_max_epu8(v0, _mm256_set1_epi8(static_cast<char>(0xE0))), v0);
  __m256i low =
      _mm256_or_si256(_mm256_and_si256(_mm256_slli_epi16(v1, 6), top2), _mm256_and_si256(v2, low6));
  __m256i high_bytes = _mm256_or_si256(
      _mm256_and_si256(_mm256_slli_epi16(v0, 4), _mm256_set1_epi8(static_cast<char>(0xF0))),
      _mm256_and_si256(_mm256_srli_epi16(v1, 2), _mm256_set1_epi8(0x0F)));
  low = _mm256_blendv_epi8(v0, low, is_three);
  high_bytes = _mm256_and_si256(is_three, high_bytes);
  if (lead_two) {
    __m256i at_least_two = _mm256_cmpeq_epi8(_mm256_max_epu8(v0, top2), v0);
    __m256i is_two = _mm256_andnot_si256(is_three, at_least_two);
    __m256i low_two = _mm256_or_si256(_mm256_and_si256(_mm256_slli_epi16(v0, 6), top2),
                                      _mm256_and_si256(v1, low6));
    __m256i high_two = _mm256_and_si256(_mm256_srli_epi16(v0, 2), _mm256_set1_epi8(0x07));
    low = _mm256_blendv_epi8(low, low_two, is_two);
    high_bytes = _mm256_or_si256(high_bytes, _mm256_and_si256(is_two, high_two));
  }
  // By 128-bit lane: units 0..7 and 16..23, then 8..15 and 24..31.
  __m256i first = _mm256_unpacklo_epi8(low, high_bytes);
  __m256i second = _mm256_unpackhi_epi8(low, high_bytes);
  uint32_t starts = ~cont;
  o += store_kept(o, _mm256_castsi256_si128(first), starts & 0xFF);
  o += store_kept(o, _mm256_castsi256_si128(second), (starts >> 8) & 0xFF);
  o += store_kept(o, _mm256_extracti128_si256(first, 1), (starts >> 16) & 0xFF);
  o += store_kept(o, _mm256_extracti128_si256(second, 1), starts >> 24);
  carry = static_cast<unsigned>(expected >> 32);
  return true;
}

// Blocks follow one another every 16 bytes (32 with AVX2), whatever they
// hold, so that the next load waits for nothing.
VIMU_SSSE3 void utf8_blocks_ssse3(const unsigned char*& p_ref, const unsigned char* end,
                                  uint16_t*& o_ref) {
  const unsigned char* p = p_ref;
  uint16_t* o = o_ref;
  unsigned carry = 0;
  while (end - p >= 18 && utf8_block16(p, o, carry)) p += 16;
  // Past the bytes the last block's character took.
  p_ref = p + (carry & 1) + (carry >> 1);
  o_ref = o;
}

// A 32-byte block the kernel does not take may still have a first half
// that it does.
VIMU_AVX2 void utf8_blocks_avx2(const unsigned char*& p_ref, const unsigned char* end,
                                uint16_t*& o_ref) {
  const unsigned char* p = p_ref;
  uint16_t* o = o_ref;
  unsigned carry = 0;
  while (end - p >= 18) {
    if (end - p >= 34 && utf8_block32(p, o, carry)) {
      p += 32;
    } else if (utf8_block16(p, o, carry)) {
      p += 16;
    } else {
      break;
    }
  }
  p_ref = p + (carry & 1) + (carry >> 1);
  o_ref = o;
}

// One block of the AVX2 kernel, or of the SSSE3 one where it does not
// take 32 bytes, between the runs of AVX-512 blocks; false when neither
// takes it.
VIMU_AVX2 bool utf8_step_avx2(const unsigned char*& p, const unsigned char* end,
                              uint16_t*& o) {
  unsigned carry = 0;
  if (end - p >= 34 && utf8_block32(p, o, carry)) {
    p += 32;
  } else if (end - p >= 18 && utf8_block16(p, o, carry)) {
    p += 16;
  } else {
    return false;
  }
  p += (carry & 1) + (carry >> 1);
  return true;
}

// Converts the 8 units at p onto o; false, with nothing written, when they
// hold a surrogate, 0xFFFE or 0xFFFF.
VIMU_SSSE3_INLINE bool utf16_block8(const uint16_t* p, char*& o) {
  const __m128i zero = _mm_setzero_si128();
  __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i ascii =
      _mm_cmpeq_epi16(_mm_and_si128(u, _mm_set1_epi16(static_cast<short>(0xFF80))), zero);
  unsigned ascii_mask = static_cast<unsigned>(_mm_movemask_epi8(ascii));
  if (ascii_mask == 0xFFFF) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(u, u));
    o += 8;
    return true;
  }
  __m128i top5 = _mm_and_si128(u, _mm_set1_epi16(static_cast<short>(0xF800)));
  __m128i surrogate = _mm_cmpeq_epi16(top5, _mm_set1_epi16(static_cast<short>(0xD800)));
  __m128i noncharacter = _mm_cmpeq_epi16(_mm_or_si128(u, _mm_set1_epi16(1)),
                                         _mm_set1_epi16(static_cast<short>(0xFFFF)));
  if (_mm_movemask_epi8(_mm_or_si128(surrogate, noncharacter))) return false;

  // Units below 0x800 (one or two bytes); the others take three.
  __m128i short_unit = _mm_cmpeq_epi16(top5, zero);
  unsigned short_mask = static_cast<unsigned>(_mm_movemask_epi8(short_unit));
  const __m128i low6 = _mm_set1_epi16(0x3F);
  const __m128i mark = _mm_set1_epi16(0x80);
  __m128i last = _mm_or_si128(_mm_and_si128(u, low6), mark);
  __m128i middle = _mm_or_si128(_mm_and_si128(_mm_srli_epi16(u, 6), low6), mark);
  __m128i lead_three = _mm_or_si128(_mm_srli_epi16(u, 12), _mm_set1_epi16(0xE0));
  // Per unit its first byte, and its second in the high byte; the third
  // is last. Bytes a unit does not need are left out when packing.
  __m128i first_two;
  if (short_mask == ascii_mask) {
    // No two-byte unit: Japanese and ASCII.
    __m128i first =
        _mm_or_si128(_mm_and_si128(short_unit, u), _mm_andnot_si128(short_unit, lead_three));
    first_two = _mm_or_si128(first, _mm_slli_epi16(middle, 8));
  } else {
    __m128i two = _mm_andnot_si128(ascii, short_unit);
    __m128i lead_two = _mm_or_si128(_mm_srli_epi16(u, 6), _mm_set1_epi16(0xC0));
    __m128i first =
        _mm_or_si128(_mm_andnot_si128(short_unit, lead_three),
                     _mm_or_si128(_mm_and_si128(two, lead_two), _mm_and_si128(ascii, u)));
    __m128i second =
        _mm_or_si128(_mm_andnot_si128(short_unit, middle), _mm_and_si128(short_unit, last));
    first_two = _mm_or_si128(first, _mm_slli_epi16(second, 8));
  }
  // Lengths coded two bits a unit: bit 0 past one byte, bit 1 three bytes.
  unsigned code = (~ascii_mask & 0x5555) | (~short_mask & 0xAAAA);
  o += store_packed(o, _mm_unpacklo_epi16(first_two, last), code & 0xFF);
  o += store_packed(o, _mm_unpackhi_epi16(first_two, last), (code >> 8) & 0xFF);
  return true;
}

// As utf16_block8 for the 16 units at p.
VIMU_AVX2_INLINE bool utf16_block16(const uint16_t* p, char*& o) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i u = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  __m256i ascii =
      _mm256_cmpeq_epi16(_mm256_and_si256(u, _mm256_set1_epi16(static_cast<short>(0xFF80))), zero);
  uint32_t ascii_mask = byte_mask(ascii);
  if (ascii_mask == 0xFFFFFFFF) {
    __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(u), _mm256_extracti128_si256(u, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), bytes);
    o += 16;
    return true;
  }
  __m256i top5 = _mm256_and_si256(u, _mm256_set1_epi16(static_cast<short>(0xF800)));
  __m256i surrogate = _mm256_cmpeq_epi16(top5, _mm256_set1_epi16(static_cast<short>(0xD800)));
  __m256i noncharacter = _mm256_cmpeq_epi16(_mm256_or_si256(u, _mm256_set1_epi16(1)),
                                            _mm256_set1_epi16(static_cast<short>(0xFFFF)));
  if (byte_mask(_mm256_or_si256(surrogate, noncharacter))) return false;

  __m256i short_unit = _mm256_cmpeq_epi16(top5, zero);
  uint32_t short_mask = byte_mask(short_unit);
  const __m256i low6 = _mm256_set1_epi16(0x3F);
  const __m256i mark = _mm256_set1_epi16(0x80);
  __m256i last = _mm256_or_si256(_mm256_and_si256(u, low6), mark);
  __m256i middle = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(u, 6), low6), mark);
  __m256i lead_three = _mm256_or_si256(_mm256_srli_epi16(u, 12), _mm256_set1_epi16(0xE0));
  __m256i first_two;
  if (short_mask == ascii_mask) {
    __m256i first = _mm256_blendv_epi8(lead_three, u, short_unit);
    first_two = _mm256_or_si256(first, _mm256_slli_epi16(middle, 8));
  } else {
    __m256i lead_two = _mm256_or_si256(_mm256_srli_epi16(u, 6), _mm256_set1_epi16(0xC0));
    __m256i first =
        _mm256_blendv_epi8(lead_three, _mm256_blendv_epi8(lead_two, u, ascii), short_unit);
    __m256i second = _mm256_blendv_epi8(middle, last, short_unit);
    first_two = _mm256_or_si256(first, _mm256_slli_epi16(second, 8));
  }
  uint32_t code = (~ascii_mask & 0x55555555) | (~short_mask & 0xAAAAAAAA);
  // By 128-bit lane: units 0..3 and 8..11, then 4..7 and 12..15.
  __m256i first = _mm256_unpacklo_epi16(first_two, last);
  __m256i second = _mm256_unpackhi_epi16(first_two, last);
  o += store_packed(o, _mm256_castsi256_si128(first), code & 0xFF);
  o += store_packed(o, _mm256_castsi256_si128(second), (code >> 8) & 0xFF);
  o += store_packed(o, _mm256_extracti128_si256(first, 1), (code >> 16) & 0xFF);
  o += store_packed(o, _mm256_extracti128_si256(second, 1), code >> 24);
  return true;
}

VIMU_SSSE3 void utf16_blocks_ssse3(const uint16_t*& p_ref, const uint16_t* end, char*& o_ref) {
  const uint16_t* p = p_ref;
  char* o = o_ref;
  while (end - p >= 8 && utf16_block8(p, o)) p += 8;
  p_ref = p;
  o_ref = o;
}

VIMU_AVX2 void utf16_blocks_avx2(const uint16_t*& p_ref, const uint16_t* end, char*& o_ref) {
  const uint16_t* p = p_ref;
  char* o = o_ref;
  while (end - p >= 8) {
    if (end - p >= 16 && utf16_block16(p, o)) {
      p += 16;
    } else if (utf16_block8(p, o)) {
      p += 8;
    } else {
      break;
    }
  }
  p_ref = p;
  o_ref = o;
}

// As utf8_step_avx2 for UTF-16: one block of 16 units, else of 8.
VIMU_AVX2 bool utf16_step_avx2(const uint16_t*& p, const uint16_t* end, char*& o) {
  if (end - p >= 16 && utf16_block16(p, o)) {
    p += 16;
  } else if (end - p >= 8 && utf16_block8(p, o)) {
    p += 8;
  } else {
    return false;
  }
  return true;
}

// Counts the units of s one by one up to the first boundary of align
// bytes at or after s, leaving p there; true, with p at the 0 unit, when
// that unit comes first. A string whose units are not 2-byte aligned is
// counted whole.
inline bool count_to_boundary(const uint16_t* s, uintptr_t align, const uint16_t*& p) {
  p = s;
  if (reinterpret_cast<uintptr_t>(s) & 1) {
    while (*p) ++p;
    return true;
  }
  for (; reinterpret_cast<uintptr_t>(p) & (align - 1); ++p) {
    if (!*p) return true;
  }
  return false;
}

// Units before the 0 unit of s, a vector a step from the first vector
// boundary on. An aligned vector never crosses a page, so the units it
// reads past the 0 unit (never used) can not fault; AddressSanitizer would
// still report them, hence its exemption. Each vector read holds a unit of
// the string, which keeps memory checkers that allow partial reads content.
VIMU_SSSE3 __attribute__((no_sanitize_address)) size_t count_units_ssse3(const uint16_t* s) {
  const uint16_t* p;
  if (count_to_boundary(s, 16, p)) return static_cast<size_t>(p - s);
  for (;; p += 8) {
    __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(p));
    unsigned zeros = byte_mask(_mm_cmpeq_epi16(v, _mm_setzero_si128()));
    if (zeros) return static_cast<size_t>(p - s) + static_cast<size_t>(__builtin_ctz(zeros)) / 2;
  }
}

VIMU_AVX2 __attribute__((no_sanitize_address)) size_t count_units_avx2(const uint16_t* s) {
  const uint16_t* p;
  if (count_to_boundary(s, 32, p)) return static_cast<size_t>(p - s);
  for (;; p += 16) {
    __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
    uint32_t zeros = byte_mask(_mm256_cmpeq_epi16(v, _mm256_setzero_si256()));
    if (zeros) return static_cast<size_t>(p - s) + static_cast<size_t>(__builtin_ctz(zeros)) / 2;
  }
}

}  // namespace

SimdLevel utf_simd_level() {
  static const SimdLevel level = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) {
      return utf_simd512_supported() ? SimdLevel::AVX512 : SimdLevel::AVX2;
    }
    return __builtin_cpu_supports("ssse3") ? SimdLevel::SSSE3 : SimdLevel::NONE;
  }();
  return level;
}

void utf8_to_utf16_simd(SimdLevel level, const unsigned char*& p, const unsigned char* end,
                        uint16_t*& o) {
  if (level == SimdLevel::AVX512) {
    do {
      utf8_blocks_avx512(p, end, o);
    } while (utf8_step_avx2(p, end, o));
  }
  if (level == SimdLevel::AVX2) utf8_blocks_avx2(p, end, o);
  if (level == SimdLevel::SSSE3) utf8_blocks_ssse3(p, end, o);
}

void utf16_to_utf8_simd(SimdLevel level, const uint16_t*& p, const uint16_t* end, char*& o) {
  if (level == SimdLevel::AVX512) {
    do {
      utf16_blocks_avx512(p, end, o);
    } while (utf16_step_avx2(p, end, o));
  }
  if (level == SimdLevel::AVX2) utf16_blocks_avx2(p, end, o);
  if (level == SimdLevel::SSSE3) utf16_blocks_ssse3(p, end, o);
}

size_t utf16_units(SimdLevel level, const uint16_t* s) {
  if (level == SimdLevel::AVX2 || level == SimdLevel::AVX512) return count_units_avx2(s);
  if (level == SimdLevel::SSSE3) return count_units_ssse3(s);
  return units_before_end(s);
}

#else

SimdLevel utf_simd_level() { return SimdLevel::NONE; }
void utf8_to_utf16_simd(SimdLevel, const unsigned char*&, const unsigned char*, uint16_t*&) {}
void utf16_to_utf8_simd(SimdLevel, const uint16_t*&, const uint16_t*, char*&) {}
size_t utf16_units(SimdLevel, const uint16_t* s) { return units_before_end(s); }

#endif
