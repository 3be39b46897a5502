// UTF-16 <-> UTF-8 conversion. Each conversion measures its input once,
// allocates the worst case of its result once and converts in one pass.
// Where the processor has them, SIMD kernels (utf_simd.h) convert blocks
// of ASCII, two- and three-byte characters in any mix; the loop here
// takes every other character and the ends, and everything on processors
// without them, with runs of ASCII a machine word at a time.
//
// Room for long replacements: the worst case (4 bytes a unit, 2 units a
// byte) holds any replacement up to the room of what it replaces: two
// units (8 bytes) in UTF-16 to UTF-8, a sequence of L >= 2 bytes (2L
// units) in UTF-8 to UTF-16. Before each replacement is written the buffer
// is checked against the replacement plus the worst case of the input
// still to come, and grown (by half again at least) when that does not
// fit. With a replacement that fits, the check never grows anything.
#include "vimu/utf.h"

#include <bit>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "codeconv/ascii_run.h"
#include "codeconv/unit_count.h"
#include "codeconv/utf_paths.h"

namespace {

constexpr char DEFAULT_REPLACEMENT[] = "?";
constexpr uint16_t DEFAULT_REPLACEMENT16[] = {0x003F, 0};

// After a kernel stops, the loop converts at least this much input (a
// kernel's block) before the kernel tries again.
constexpr std::ptrdiff_t LOOP_STRETCH_UNITS = 8;
constexpr std::ptrdiff_t LOOP_STRETCH_BYTES = 16;

struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};

// The result under construction; freed unless released.
template <typename T>
class Output {
 public:
  // Room for count elements; false when the size overflows or memory runs out.
  bool reserve(size_t count) {
    if (count <= capacity_) return true;
    size_t grown = capacity_ + capacity_ / 2;
    if (grown > count) count = grown;
    size_t bytes;
    if (__builtin_mul_overflow(count, sizeof(T), &bytes)) return false;
    T* p = static_cast<T*>(realloc(data_.get(), bytes));
    if (!p) return false;
    (void)data_.release();
    data_.reset(p);
    capacity_ = count;
    return true;
  }
  // Room for the worst case of n input elements, per_unit each, and the 0.
  bool reserve_worst_case(size_t n, size_t per_unit) {
    size_t count;
    if (__builtin_mul_overflow(n, per_unit, &count) || count == SIZE_MAX) return false;
    return reserve(count + 1);
  }
  T* data() { return data_.get(); }
  T* release() { return data_.release(); }

 private:
  std::unique_ptr<T, FreeDeleter> data_;
  size_t capacity_ = 0;
};

// 0x0800..0xD7FF and 0xE000..0xFFFD: three bytes of UTF-8.
inline bool is_three_byte_unit(uint32_t u) {
  return u - 0x800 < 0xD800 - 0x800 || u - 0xE000 < 0xFFFE - 0xE000;
}

// Writes the replacement at *o, first growing the output so that it and the
// worst case of the rest (rest_worst elements) still fit.
template <typename T>
bool put_replacement(Output<T>& result, T*& o, const T* rep, size_t rep_len,
                     size_t rest_worst) {
  size_t pos = static_cast<size_t>(o - result.data());
  if (!result.reserve(pos + rep_len + rest_worst + 1)) return false;
  o = result.data() + pos;
  memcpy(o, rep, rep_len * sizeof(T));
  o += rep_len;
  return true;
}

// Hands the finished result to *out, or frees it when out is null.
template <typename T>
int finish(Output<T>& result, T** out, bool did_replace, int* replaced) {
  if (out) *out = result.release();
  if (replaced) *replaced = did_replace ? 1 : 0;
  return 1;
}

// Eight bytes at p, the first in the lowest byte.
inline uint64_t load_le64(const unsigned char* p) {
  uint64_t word;
  memcpy(&word, p, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

// The unit of the well-formed three-byte sequence in the low bytes of seq,
// first byte lowest.
inline uint16_t decode_three(uint64_t seq) {
  return static_cast<uint16_t>(((seq & 0x0F) << 12) | ((seq >> 2) & 0x0FC0) |
                               ((seq >> 16) & 0x3F));
}

inline bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length of the sequence that lead byte b (0xC0..0xFD) opens.
inline size_t sequence_length(unsigned char b) {
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  if (b < 0xF8) return 4;
  if (b < 0xFC) return 5;
  return 6;
}

// Decodes the converted sequence of len bytes at p into units at *o, or
// returns false when the sequence is to be replaced. All len bytes exist.
inline bool decode_sequence(const unsigned char* p, size_t len, uint16_t*& o) {
  switch (len) {
    case 2:
      if (!is_continuation(p[1])) return false;
      *o++ = static_cast<uint16_t>(((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu));
      return true;
    case 3:
      if (!is_continuation(p[1]) || !is_continuation(p[2])) return false;
      *o++ = static_cast<uint16_t>(((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) |
                                   (p[2] & 0x3Fu));
      return true;
    case 4: {
      if (!is_continuation(p[1]) || !is_continuation(p[2]) || !is_continuation(p[3]))
        return false;
      uint32_t v = ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) |
                   (p[3] & 0x3Fu);
      if (v > 0x10FFFF) return false;
      // Overlong forms below 0x10000 wrap here on purpose: the pair they
      // give has its high unit in 0xDBC0..0xDBFF.
      uint32_t w = v - 0x10000u;
      *o++ = static_cast<uint16_t>(0xD800u + ((w >> 10) & 0x3FFu));
      *o++ = static_cast<uint16_t>(0xDC00u + (w & 0x3FFu));
      return true;
    }
    default:
      return false;  // five and six bytes are never converted
  }
}

}  // namespace

int utf16_to_utf8_by(SimdLevel level, const uint16_t* src, char** out, const char* replacement,
                     int* replaced) {
  if (out) *out = nullptr;
  if (replaced) *replaced = 0;
  if (!src) return 0;
  const char* rep = replacement ? replacement : DEFAULT_REPLACEMENT;
  size_t rep_len = strlen(rep);

  size_t n = utf16_units(level, src);
  Output<char> result;
  if (!result.reserve_worst_case(n, 4)) return 0;

  char* o = result.data();
  const uint16_t* p = src;
  const uint16_t* const end = src + n;
  bool did_replace = false;
  const bool simd = level != SimdLevel::NONE;
  while (p < end) {
    if (simd) {
      utf16_to_utf8_simd(level, p, end, o);
      if (p == end) break;
    }
    const uint16_t* stop = simd && end - p > LOOP_STRETCH_UNITS ? p + LOOP_STRETCH_UNITS : end;
    while (p < stop) {
      uint32_t u = *p;
      if (u < 0x80) {
        copy_ascii(p, end, o);
      } else if (is_three_byte_unit(u)) {
        // A run of them: most of Japanese text.
        do {
          o[0] = static_cast<char>(0xE0 | (u >> 12));
          o[1] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
          o[2] = static_cast<char>(0x80 | (u & 0x3F));
          o += 3;
          ++p;
        } while (p < end && is_three_byte_unit(u = *p));
      } else if (u < 0x800) {
        o[0] = static_cast<char>(0xC0 | (u >> 6));
        o[1] = static_cast<char>(0x80 | (u & 0x3F));
        o += 2;
        ++p;
      } else if (u < 0xDC00) {
        if (p + 1 == end) return 0;  // high surrogate before the 0 unit
        uint32_t low = p[1];
        p += 2;  // a unit that breaks the pair goes with it
        if (low >= 0xDC00 && low <= 0xDFFF) {
          uint32_t c = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
          o[0] = static_cast<char>(0xF0 | (c >> 18));
          o[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
          o[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
          o[3] = static_cast<char>(0x80 | (c & 0x3F));
          o += 4;
        } else {
          if (!put_replacement(result, o, rep, rep_len, 4 * static_cast<size_t>(end - p))) return 0;
          did_replace = true;
        }
      } else {
        return 0;  // lone low surrogate, 0xFFFE or 0xFFFF
      }
    }
  }
  *o = 0;
  return finish(result, out, did_replace, replaced);
}

int utf8_to_utf16_by(SimdLevel level, const char* src, uint16_t** out, const char* replacement,
                     int* replaced) {
  if (out) *out = nullptr;
  if (replaced) *replaced = 0;
  if (!src) return 0;

  // The replacement in UTF-16; malformed bytes in it become "?".
  std::unique_ptr<uint16_t, FreeDeleter> rep_owner;
  const uint16_t* rep = DEFAULT_REPLACEMENT16;
  if (replacement) {
    uint16_t* converted;
    if (!utf8_to_utf16_by(level, replacement, &converted, nullptr, nullptr)) return 0;
    rep_owner.reset(converted);
    rep = converted;
  }
  size_t rep_len = units_before_end(rep);

  size_t n = strlen(src);
  Output<uint16_t> result;
  if (!result.reserve_worst_case(n, 2)) return 0;

  uint16_t* o = result.data();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(src);
  const unsigned char* const end = p + n;
  bool did_replace = false;
  const bool simd = level != SimdLevel::NONE;
  while (p < end) {
    if (simd) {
      utf8_to_utf16_simd(level, p, end, o);
      if (p == end) break;
    }
    const unsigned char* stop = simd && end - p > LOOP_STRETCH_BYTES ? p + LOOP_STRETCH_BYTES : end;
    while (p < stop) {
      unsigned char b = *p;
      if (b < 0x80) {
        copy_ascii(p, end, o);
        continue;
      }
      // A run of well-formed three-byte sequences (most of Japanese text),
      // each tested in one go.
      if ((b & 0xF0) == 0xE0) {
        const unsigned char* run = p;
        while (end - p >= 8) {
          uint64_t two = load_le64(p);
          if ((two & 0xC0C0F0C0C0F0ULL) != 0x8080E08080E0ULL) break;
          o[0] = decode_three(two);
          o[1] = decode_three(two >> 24);
          o += 2;
          p += 6;
        }
        while (end - p >= 3) {
          uint64_t one = p[0] | (p[1] << 8) | (p[2] << 16);
          if ((one & 0xC0C0F0) != 0x8080E0) break;
          *o++ = decode_three(one);
          p += 3;
        }
        if (p != run) continue;
      }
      if (b < 0xC0 || b >= 0xFE) return 0;  // stray continuation, 0xFE, 0xFF
      size_t len = sequence_length(b);
      // The input has no 0 byte before end, so a sequence running past end
      // holds the final 0 byte: the string ends inside it.
      if (static_cast<size_t>(end - p) < len) return 0;
      if (!decode_sequence(p, len, o)) {
        if (!put_replacement(result, o, rep, rep_len, 2 * static_cast<size_t>(end - p - len)))
          return 0;
        did_replace = true;
      }
      p += len;
    }
  }
  *o = 0;
  return finish(result, out, did_replace, replaced);
}

int utf16_to_utf8(const uint16_t* src, char** out, const char* replacement, int* replaced) {
  return utf16_to_utf8_by(utf_simd_level(), src, out, replacement, replaced);
}

int utf8_to_utf16(const char* src, uint16_t** out, const char* replacement, int* replaced) {
  return utf8_to_utf16_by(utf_simd_level(), src, out, replacement, replaced);
}
