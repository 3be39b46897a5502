// AVX-512 kernels of the UTF conversions, in the steps of the AVX2 ones
// (utf_simd.cc) four times as wide as SSSE3, with the packing done by
// compress instructions in place of shuffle tables:
//
// UTF-8 to UTF-16, 64 bytes at a time: every position is decoded as if a
// character started there, the block is taken only when its continuation
// bytes are exactly those called for (and no form is overlong or a
// surrogate), and the units of the positions that start a character are
// compressed out, 32 lanes at a time. The two bytes after the block are
// read, so that a character near its end is decoded whole.
//
// UTF-16 to UTF-8, 32 units at a time: each unit becomes its three
// candidate bytes in a 32-bit lane, and the bytes each needs are
// compressed out, 16 lanes at a time.
#include "codeconv/utf_simd512.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>

namespace {

#define VIMU_AVX512_TARGET "avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,bmi2,popcnt"
#define VIMU_AVX512 __attribute__((target(VIMU_AVX512_TARGET)))
#define VIMU_AVX512_INLINE __attribute__((target(VIMU_AVX512_TARGET), always_inline)) inline

// Indices for a two-source permute of n lanes of T that interleave lane j
// of the first source with lane j of the second (lanes n on), for lanes
// 0..n/2-1 (first row) and n/2..n-1 (second row).
template <typename T, unsigned n>
struct Interleave {
  alignas(64) std::array<std::array<T, n>, 2> index{};
};
template <typename T, unsigned n>
constexpr Interleave<T, n> make_interleave() {
  Interleave<T, n> t;
  for (unsigned half = 0; half < 2; ++half) {
    for (unsigned j = 0; j < n; ++j) {
      t.index[half][j] = static_cast<T>(n / 2 * half + j / 2 + (j & 1 ? n : 0));
    }
  }
  return t;
}
// The low bytes (first source) and high bytes of 64 units, as units.
constexpr auto BYTE_INTERLEAVE = make_interleave<uint8_t, 64>();
// Each unit's first two bytes (first source) and its third, in 32-bit lanes.
constexpr auto WORD_PAIRS = make_interleave<uint16_t, 32>();

// Each byte of a vector set to value. InMemory: kept in memory as an
// operand of the instruction that uses it, which costs fewer operations
// than a broadcast from a register where nothing is repeated (a short
// string); the empty asm hides what the memory holds from the compiler,
// which would make the constant again by a broadcast. Broadcast:
// made once by a loop.
template <int value>
struct ByteSplat {
  alignas(64) static constexpr std::array<uint8_t, 64> lanes = [] {
    std::array<uint8_t, 64> a{};
    a.fill(static_cast<uint8_t>(value));
    return a;
  }();
};
struct InMemory {};
struct Broadcast {};
template <int value>
VIMU_AVX512_INLINE __m512i bytes(InMemory) {
  const uint8_t* lanes = ByteSplat<value>::lanes.data();
  __asm__("" : "+r"(lanes));
  return _mm512_load_si512(lanes);
}
template <int value>
VIMU_AVX512_INLINE __m512i bytes(Broadcast) {
  return _mm512_set1_epi8(static_cast<char>(value));
}
VIMU_AVX512_INLINE __m512i words(int value) {
  return _mm512_set1_epi16(static_cast<short>(value));
}

// Signed-byte bounds as in utf_simd.cc: continuations lie below -64, first
// bytes of three bytes above -33, of four or more above -17; after E0 an
// overlong form's second byte lies below -96, after ED a surrogate's
// above -97.
constexpr int BELOW_LEAD = -64;
constexpr int FROM_THREE = -33;
constexpr int FROM_FOUR = -17;
constexpr int BELOW_A0 = -96;
constexpr int FROM_A0 = -97;

// The kinds of the 64 positions of a block (v0 its bytes, v1 and v2 the
// bytes one and two on).
struct Utf8Kinds {
  uint64_t cont, lead_two, lead_three;
};

// The kinds of v0's positions, or false when the block holds a first byte
// of four bytes or more, continuations other than those its first bytes
// (and carry, those at its start) call for, a character running past its
// last position with none_after, or a form that is overlong or a
// surrogate. after: the continuations called for in the two bytes past it.
template <typename Constants>
VIMU_AVX512_INLINE bool classify(__m512i v0, __m512i v1, __m512i v2, unsigned carry,
                                 bool none_after, Utf8Kinds& kinds, unsigned& after) {
  constexpr Constants k{};
  uint64_t high = _mm512_movepi8_mask(v0);
  uint64_t cont = _mm512_cmplt_epi8_mask(v0, bytes<BELOW_LEAD>(k));
  uint64_t lead_three = _mm512_mask_cmpgt_epi8_mask(high, v0, bytes<FROM_THREE>(k));
  uint64_t four = _mm512_mask_cmpgt_epi8_mask(high, v0, bytes<FROM_FOUR>(k));
  uint64_t lead_two = high & ~(cont | lead_three);
  uint64_t leads = lead_two | lead_three;
  uint64_t expected = (leads << 1) | (lead_three << 2) | carry;
  after = static_cast<unsigned>((leads >> 63) | (lead_three >> 62));
  unsigned after_actual =
      none_after ? 0 : static_cast<unsigned>(_mm512_cmplt_epi8_mask(v2, bytes<BELOW_LEAD>(k)) >> 62);
  if (four | (expected ^ cont) | (after & ~after_actual)) return false;
  uint64_t not_shortest =
      _mm512_cmpeq_epi8_mask(_mm512_and_si512(v0, bytes<0xFE>(k)), bytes<0xC0>(k)) |
      _mm512_mask_cmplt_epi8_mask(_mm512_cmpeq_epi8_mask(v0, bytes<0xE0>(k)), v1, bytes<BELOW_A0>(k)) |
      _mm512_mask_cmpgt_epi8_mask(_mm512_cmpeq_epi8_mask(v0, bytes<0xED>(k)), v1, bytes<FROM_A0>(k));
  if (not_shortest) return false;
  kinds = {cont, lead_two, lead_three};
  return true;
}

// The units of the 64 positions, each decoded as wide as its first byte
// says, in order: positions 0..31 in first, 32..63 in second.
template <typename Constants>
VIMU_AVX512_INLINE void decode(__m512i v0, __m512i v1, __m512i v2, const Utf8Kinds& kinds,
                               __m512i& first, __m512i& second) {
  constexpr Constants k{};
  // Byte shifts by 16-bit shifts: the masks drop the bits that crossed.
  const __m512i low6 = bytes<0x3F>(k);
  const __m512i top2 = bytes<0xC0>(k);
  __m512i low_three =
      _mm512_or_si512(_mm512_and_si512(_mm512_slli_epi16(v1, 6), top2), _mm512_and_si512(v2, low6));
  __m512i high_three = _mm512_or_si512(_mm512_and_si512(_mm512_slli_epi16(v0, 4), bytes<0xF0>(k)),
                                       _mm512_and_si512(_mm512_srli_epi16(v1, 2), bytes<0x0F>(k)));
  __m512i low_two =
      _mm512_or_si512(_mm512_and_si512(_mm512_slli_epi16(v0, 6), top2), _mm512_and_si512(v1, low6));
  __m512i high_two = _mm512_and_si512(_mm512_srli_epi16(v0, 2), bytes<0x07>(k));
  __m512i low = _mm512_mask_blend_epi8(
      kinds.lead_three, _mm512_mask_blend_epi8(kinds.lead_two, v0, low_two), low_three);
  __m512i high_bytes = _mm512_mask_blend_epi8(
      kinds.lead_two, _mm512_maskz_mov_epi8(kinds.lead_three, high_three), high_two);
  first = _mm512_permutex2var_epi8(low, _mm512_load_si512(BYTE_INTERLEAVE.index[0].data()),
                                   high_bytes);
  second = _mm512_permutex2var_epi8(low, _mm512_load_si512(BYTE_INTERLEAVE.index[1].data()),
                                    high_bytes);
}

// Converts the 64-byte block at p (the two bytes after it readable) onto
// o; carry as in utf_simd.cc's narrower blocks. False, with nothing
// written, when the block holds what the kernel does not take.
VIMU_AVX512_INLINE bool utf8_block64(const unsigned char* p, uint16_t*& o, unsigned& carry) {
  __m512i v0 = _mm512_loadu_si512(p);
  if (_mm512_movepi8_mask(v0) == 0) {  // no carry either: those bytes would be continuations
    // Halves loaded again: GCC 12 warns of the extracting intrinsics as
    // reading an uninitialized value.
    _mm512_storeu_si512(o, _mm512_cvtepu8_epi16(_mm256_loadu_si256(
                               reinterpret_cast<const __m256i*>(p))));
    _mm512_storeu_si512(o + 32, _mm512_cvtepu8_epi16(_mm256_loadu_si256(
                                    reinterpret_cast<const __m256i*>(p + 32))));
    o += 64;
    return true;
  }
  __m512i v1 = _mm512_loadu_si512(p + 1);
  __m512i v2 = _mm512_loadu_si512(p + 2);
  Utf8Kinds kinds;
  unsigned after;
  if (!classify<Broadcast>(v0, v1, v2, carry, false, kinds, after)) return false;
  __m512i first, second;
  decode<Broadcast>(v0, v1, v2, kinds, first, second);
  uint64_t starts = ~kinds.cont;
  auto starts_low = static_cast<__mmask32>(starts);
  auto starts_high = static_cast<__mmask32>(starts >> 32);
  _mm512_storeu_si512(o, _mm512_maskz_compress_epi16(starts_low, first));
  o += std::popcount(static_cast<uint32_t>(starts_low));
  _mm512_storeu_si512(o, _mm512_maskz_compress_epi16(starts_high, second));
  o += std::popcount(static_cast<uint32_t>(starts_high));
  carry = after;
  return true;
}

// Stores the count units (bytes) of v at o: a whole vector where the
// output has room for one (a masked store costs more), else masked.
VIMU_AVX512_INLINE void store_units(uint16_t* o, const uint16_t* o_end, __m512i v, size_t count);
VIMU_AVX512_INLINE void store_bytes(char* o, const char* o_end, __m512i v, size_t count);

// The low count bits set, count 0..64.
VIMU_AVX512_INLINE uint64_t low_bits(size_t count) {
  return _bzhi_u64(~0ULL, static_cast<unsigned>(count));
}

VIMU_AVX512_INLINE void store_units(uint16_t* o, const uint16_t* o_end, __m512i v, size_t count) {
  if (o_end - o >= 32) {
    _mm512_storeu_si512(o, v);
  } else {
    _mm512_mask_storeu_epi16(o, static_cast<__mmask32>(low_bits(count)), v);
  }
}

VIMU_AVX512_INLINE void store_bytes(char* o, const char* o_end, __m512i v, size_t count) {
  if (o_end - o >= 64) {
    _mm512_storeu_si512(o, v);
  } else {
    _mm512_mask_storeu_epi8(o, low_bits(count), v);
  }
}

// Converts the n bytes at p (1..64), the whole of the input, onto o, with
// loads masked to them and stores masked to o_end: nothing is read past
// p + n nor written past o_end, and the units written must fit before it. False, with
// nothing written, when they hold what the kernel does not take or their
// units do not fit.
VIMU_AVX512_INLINE bool utf8_last_block(const unsigned char* p, size_t n, uint16_t*& o,
                                        const uint16_t* o_end) {
  uint64_t valid = low_bits(n);
  __m512i v0 = _mm512_maskz_loadu_epi8(valid, p);
  if (_mm512_movepi8_mask(v0) == 0) {  // ASCII: a unit a byte
    if (static_cast<size_t>(o_end - o) < n) return false;
    // The halves of v0, which the masked load defined whole (masked
    // extracts, as the unmasked ones leave GCC 12 warning of an undefined
    // value).
    __m512i low = _mm512_cvtepu8_epi16(_mm512_maskz_extracti64x4_epi64(0xF, v0, 0));
    __m512i high = _mm512_cvtepu8_epi16(_mm512_maskz_extracti64x4_epi64(0xF, v0, 1));
    if (o_end - o >= 64) {  // both halves whole, with no test of the length
      _mm512_storeu_si512(o, low);
      _mm512_storeu_si512(o + 32, high);
    } else {
      store_units(o, o_end, low, std::min<size_t>(n, 32));
      if (n > 32) store_units(o + 32, o_end, high, n - 32);
    }
    o += n;
    return true;
  }
  __m512i v1 = _mm512_maskz_loadu_epi8(valid >> 1, p + 1);
  __m512i v2 = _mm512_maskz_loadu_epi8(valid >> 2, p + 2);
  // The 0 bytes past the input are no continuations: a character cut
  // short by its end is refused.
  Utf8Kinds kinds;
  unsigned after;
  if (!classify<InMemory>(v0, v1, v2, 0, true, kinds, after)) return false;
  __m512i first, second;
  decode<InMemory>(v0, v1, v2, kinds, first, second);
  uint64_t starts = ~kinds.cont & valid;
  auto low_count = static_cast<size_t>(std::popcount(static_cast<uint32_t>(starts)));
  auto high_count = static_cast<size_t>(std::popcount(static_cast<uint32_t>(starts >> 32)));
  if (static_cast<size_t>(o_end - o) < low_count + high_count) return false;
  store_units(o, o_end, _mm512_maskz_compress_epi16(static_cast<__mmask32>(starts), first),
              low_count);
  o += low_count;
  if (high_count) {
    store_units(o, o_end,
                _mm512_maskz_compress_epi16(static_cast<__mmask32>(starts >> 32), second),
                high_count);
    o += high_count;
  }
  return true;
}

// The byte lanes that units of the 16 in a row need, four lanes a unit:
// the first of those in present, the second past one byte, the third for
// three.
VIMU_AVX512_INLINE uint64_t needed_bytes(uint32_t present, uint32_t non_ascii, uint32_t three) {
  return _pdep_u64(present & 0xFFFF, 0x1111111111111111ULL) |
         _pdep_u64(non_ascii & 0xFFFF, 0x2222222222222222ULL) |
         _pdep_u64(three & 0xFFFF, 0x4444444444444444ULL);
}

// True when the units u hold a surrogate, 0xFFFE or 0xFFFF.
VIMU_AVX512_INLINE bool refused_units(__m512i u) {
  __m512i top5 = _mm512_and_si512(u, words(0xF800));
  return (_mm512_cmpeq_epi16_mask(top5, words(0xD800)) |
          _mm512_cmpeq_epi16_mask(_mm512_or_si512(u, words(1)), words(0xFFFF))) != 0;
}

// The bytes of the 32 units u, three candidates and a spare in a 32-bit
// lane each: units 0..15 in lanes_low, 16..31 in lanes_high.
VIMU_AVX512_INLINE void encode(__m512i u, uint32_t non_ascii, uint32_t three, __m512i& lanes_low,
                               __m512i& lanes_high) {
  uint32_t two = non_ascii & ~three;
  const __m512i low6 = words(0x3F);
  const __m512i mark = words(0x80);
  __m512i last = _mm512_or_si512(_mm512_and_si512(u, low6), mark);
  __m512i middle = _mm512_or_si512(_mm512_and_si512(_mm512_srli_epi16(u, 6), low6), mark);
  __m512i lead_three = _mm512_or_si512(_mm512_srli_epi16(u, 12), words(0xE0));
  __m512i lead_two = _mm512_or_si512(_mm512_srli_epi16(u, 6), words(0xC0));
  __m512i first = _mm512_mask_blend_epi16(three, _mm512_mask_blend_epi16(two, u, lead_two),
                                          lead_three);
  __m512i second = _mm512_mask_blend_epi16(three, last, middle);
  // Per unit its first byte, and its second in the high byte; the third
  // is last. Bytes a unit does not need are left out when compressing.
  __m512i first_two = _mm512_or_si512(first, _mm512_slli_epi16(second, 8));
  lanes_low = _mm512_permutex2var_epi16(first_two, _mm512_load_si512(WORD_PAIRS.index[0].data()),
                                        last);
  lanes_high = _mm512_permutex2var_epi16(first_two, _mm512_load_si512(WORD_PAIRS.index[1].data()),
                                         last);
}

// Converts the 32 units at p onto o; false, with nothing written, when
// they hold a surrogate, 0xFFFE or 0xFFFF.
VIMU_AVX512_INLINE bool utf16_block32(const uint16_t* p, char*& o) {
  __m512i u = _mm512_loadu_si512(p);
  uint32_t non_ascii = _mm512_cmpge_epu16_mask(u, words(0x80));
  if (non_ascii == 0) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), _mm512_maskz_cvtepi16_epi8(~0u, u));
    o += 32;
    return true;
  }
  if (refused_units(u)) return false;
  uint32_t three = _mm512_cmpge_epu16_mask(u, words(0x800));
  __m512i lanes_low, lanes_high;
  encode(u, non_ascii, three, lanes_low, lanes_high);
  uint64_t need_low = needed_bytes(~0u, non_ascii, three);
  uint64_t need_high = needed_bytes(~0u, non_ascii >> 16, three >> 16);
  _mm512_storeu_si512(o, _mm512_maskz_compress_epi8(need_low, lanes_low));
  o += std::popcount(need_low);
  _mm512_storeu_si512(o, _mm512_maskz_compress_epi8(need_high, lanes_high));
  o += std::popcount(need_high);
  return true;
}

// As utf8_last_block for the n units at p (1..32).
VIMU_AVX512_INLINE bool utf16_last_block(const uint16_t* p, size_t n, char*& o,
                                         const char* o_end) {
  auto valid = static_cast<uint32_t>(low_bits(n));
  __m512i u = _mm512_maskz_loadu_epi16(valid, p);
  uint32_t non_ascii = _mm512_cmpge_epu16_mask(u, words(0x80));
  if (non_ascii == 0) {  // ASCII: a byte a unit
    if (static_cast<size_t>(o_end - o) < n) return false;
    if (o_end - o >= 32) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), _mm512_maskz_cvtepi16_epi8(~0u, u));
    } else {
      _mm256_mask_storeu_epi8(o, valid, _mm512_maskz_cvtepi16_epi8(~0u, u));
    }
    o += n;
    return true;
  }
  if (refused_units(u)) return false;
  uint32_t three = _mm512_cmpge_epu16_mask(u, words(0x800));
  __m512i lanes_low, lanes_high;
  encode(u, non_ascii, three, lanes_low, lanes_high);
  uint64_t need_low = needed_bytes(valid, non_ascii, three);
  uint64_t need_high = needed_bytes(valid >> 16, non_ascii >> 16, three >> 16);
  auto low_count = static_cast<size_t>(std::popcount(need_low));
  auto high_count = static_cast<size_t>(std::popcount(need_high));
  if (static_cast<size_t>(o_end - o) < low_count + high_count) return false;
  store_bytes(o, o_end, _mm512_maskz_compress_epi8(need_low, lanes_low), low_count);
  o += low_count;
  // Stored even when empty: whether the units reach the second half
  // follows the text, a branch on it would be mispredicted.
  store_bytes(o, o_end, _mm512_maskz_compress_epi8(need_high, lanes_high), high_count);
  o += high_count;
  return true;
}

}  // namespace

bool utf_simd512_supported() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
         __builtin_cpu_supports("avx512vbmi") &&
         __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi2") &&
         __builtin_cpu_supports("popcnt");
}

// Blocks follow one another every 64 bytes, whatever they hold, so that
// the next load waits for nothing.
VIMU_AVX512 void utf8_blocks_avx512(const unsigned char*& p_ref, const unsigned char* end,
                                    uint16_t*& o_ref) {
  const unsigned char* p = p_ref;
  uint16_t* o = o_ref;
  unsigned carry = 0;
  while (end - p >= 66 && utf8_block64(p, o, carry)) p += 64;
  // Past the bytes the last block's character took.
  p_ref = p + (carry & 1) + (carry >> 1);
  o_ref = o;
}

VIMU_AVX512 void utf16_blocks_avx512(const uint16_t*& p_ref, const uint16_t* end, char*& o_ref) {
  const uint16_t* p = p_ref;
  char* o = o_ref;
  while (end - p >= 32 && utf16_block32(p, o)) p += 32;
  p_ref = p;
  o_ref = o;
}

VIMU_AVX512 bool utf8_last_avx512(const unsigned char*& p, const unsigned char* end,
                                  uint16_t*& o, const uint16_t* o_end) {
  auto n = static_cast<size_t>(end - p);
  if (n == 0 || n > 64 || !utf8_last_block(p, n, o, o_end)) return false;
  p = end;
  return true;
}

VIMU_AVX512 bool utf16_last_avx512(const uint16_t*& p, const uint16_t* end, char*& o,
                                   const char* o_end) {
  while (end - p > 0 && end - p <= 64) {
    size_t n = std::min<size_t>(static_cast<size_t>(end - p), 32);
    if (!utf16_last_block(p, n, o, o_end)) return false;
    p += n;
  }
  return p == end;
}

// The units (bytes) written, or SHORT_REFUSED; o moved by the last-block
// kernels is only this call's copy, held in a register throughout.
VIMU_AVX512 size_t utf8_short_avx512(const unsigned char* p, size_t n, uint16_t* o, size_t room) {
  uint16_t* const start = o;
  if (!utf8_last_block(p, n, o, o + room)) return SHORT_REFUSED;
  return static_cast<size_t>(o - start);
}

// Up to 64 units: ASCII is tested in both halves at once, so that a
// string of 33 to 64 units of it takes one test and two stores.
VIMU_AVX512 size_t utf16_short_avx512(const uint16_t* p, size_t n, char* o, size_t room) {
  char* const start = o;
  const char* const o_end = o + room;
  uint64_t valid = _bzhi_u64(~0ULL, static_cast<unsigned>(n));
  __m512i low = _mm512_maskz_loadu_epi16(static_cast<__mmask32>(valid), p);
  __m512i high = _mm512_maskz_loadu_epi16(static_cast<__mmask32>(valid >> 32), p + 32);
  if (_mm512_cmpge_epu16_mask(_mm512_or_si512(low, high), words(0x80)) == 0) {
    if (room < n) return SHORT_REFUSED;
    __m256i low_bytes = _mm512_maskz_cvtepi16_epi8(~0u, low);
    if (room >= 32) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), low_bytes);
    } else {
      _mm256_mask_storeu_epi8(o, static_cast<__mmask32>(valid), low_bytes);
    }
    if (n > 32) {
      __m256i high_bytes = _mm512_maskz_cvtepi16_epi8(~0u, high);
      if (room >= 64) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 32), high_bytes);
      } else {
        _mm256_mask_storeu_epi8(o + 32, static_cast<__mmask32>(valid >> 32), high_bytes);
      }
    }
    return n;
  }
  size_t first = std::min<size_t>(n, 32);
  if (!utf16_last_block(p, first, o, o_end)) return SHORT_REFUSED;
  if (n > 32 && !utf16_last_block(p + 32, n - 32, o, o_end)) return SHORT_REFUSED;
  return static_cast<size_t>(o - start);
}

#else

bool utf_simd512_supported() { return false; }
size_t utf8_short_avx512(const unsigned char*, size_t, uint16_t*, size_t) { return SHORT_REFUSED; }
size_t utf16_short_avx512(const uint16_t*, size_t, char*, size_t) { return SHORT_REFUSED; }
bool utf8_last_avx512(const unsigned char*&, const unsigned char*, uint16_t*&, const uint16_t*) {
  return false;
}
bool utf16_last_avx512(const uint16_t*&, const uint16_t*, char*&, const char*) { return false; }
void utf8_blocks_avx512(const unsigned char*&, const unsigned char*, uint16_t*&) {}
void utf16_blocks_avx512(const uint16_t*&, const uint16_t*, char*&) {}

#endif
