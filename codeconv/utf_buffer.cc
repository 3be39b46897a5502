// UTF-8 <-> UTF-16 of counted text into the caller's buffer: the loops of
// utf_run.h, run straight into the buffer while it has room for the worst
// case of a stretch of input and the kernels' whole-vector stores, and
// through a small buffer of their own near its end, so that nothing is
// written past it however tight it is.
#include "vimu/utf_buffer.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "codeconv/utf_paths.h"
#include "codeconv/utf_run.h"
#include "codeconv/utf_simd512.h"

namespace {

// Input converted a step through the small buffer near the output's end.
constexpr size_t TAIL_STRETCH = 64;

// Input left that the masked kernels may take in one go.
constexpr size_t LAST_STRETCH = 64;

// The masked kernels of the last stretch, where the level has them: all
// of [p, end) converted straight into the output, nothing written past
// o_end; false when they do not take it.
inline bool utf8_last(SimdLevel level, const unsigned char*& p, const unsigned char* end,
                      uint16_t*& o, const uint16_t* o_end) {
  return level == SimdLevel::AVX512 && utf8_last_avx512(p, end, o, o_end);
}
inline bool utf16_last(SimdLevel level, const uint16_t*& p, const uint16_t* end, char*& o,
                       const char* o_end) {
  return level == SimdLevel::AVX512 && utf16_last_avx512(p, end, o, o_end);
}

template <typename From, typename To>
using RunFunction = RunResult (*)(SimdLevel, const From*&, const From*, const From*, To*&);
template <typename From, typename To>
using LastFunction = bool (*)(SimdLevel, const From*&, const From*, To*&, const To*);

// Converts len elements at src into dst_len at dst with run, which writes
// at most per_element outputs per input element plus slack, and with last
// for the last stretch, which writes nothing past its output; the '?'
// stands for what run stops to replace. Results as in <vimu/utf_buffer.h>.
// Never inlined into the calls, whose short path then saves no registers.
template <typename From, typename To, size_t per_element, size_t slack>
__attribute__((noinline)) size_t convert_into(SimdLevel level, RunFunction<From, To> run, LastFunction<From, To> last,
                    const From* src, size_t len, To* dst, size_t dst_len, size_t* stop,
                    int* replaced) {
  if (stop) *stop = 0;
  if (replaced) *replaced = 0;
  if ((!src && len) || (!dst && dst_len)) return VIMU_UTF_NULL_ARGUMENT;
  const From* p = src;
  const From* const end = src + len;
  To* o = dst;
  To* const o_end = dst + dst_len;
  size_t result = 0;
  bool did_replace = false;
  while (p < end) {
    // Short strings and the ends of long ones, straight into the output.
    if (static_cast<size_t>(end - p) <= LAST_STRETCH && last(level, p, end, o, o_end)) break;
    size_t room = static_cast<size_t>(o_end - o);
    RunResult step;
    if (room >= slack + per_element * TAIL_STRETCH) {
      size_t take = std::min(static_cast<size_t>(end - p), (room - slack) / per_element);
      step = run(level, p, p + take, end, o);
    } else {
      // A sequence begun inside the stretch ends at most 5 elements on.
      To tail[per_element * (TAIL_STRETCH + 5) + slack];
      const From* start = p;
      To* t = tail;
      step = run(level, p, p + std::min(static_cast<size_t>(end - p), TAIL_STRETCH), end, t);
      size_t n = static_cast<size_t>(t - tail);
      if (n > room) {
        p = start;
        result = VIMU_UTF_NO_ROOM;
        break;
      }
      if (n) memcpy(o, tail, n * sizeof(To));
      o += n;
    }
    if (step.stop == RunStop::DONE) continue;
    if (step.stop == RunStop::MALFORMED) {
      result = VIMU_UTF_MALFORMED;
      break;
    }
    if (o == o_end) {
      result = VIMU_UTF_NO_ROOM;
      break;
    }
    *o++ = '?';
    p += step.length;
    did_replace = true;
  }
  if (stop) *stop = static_cast<size_t>(p - src);
  if (replaced) *replaced = did_replace ? 1 : 0;
  return result ? result : static_cast<size_t>(o - dst);
}

// Bytes in x, a word of UTF-8, that are continuations (10xxxxxx), and that
// open four bytes or more (11110xxx and above).
inline unsigned continuations(uint64_t x) {
  return static_cast<unsigned>(std::popcount(x & ~(x << 1) & 0x8080808080808080ULL));
}
inline unsigned four_leads(uint64_t x) {
  return static_cast<unsigned>(
      std::popcount(x & (x << 1) & (x << 2) & (x << 3) & 0x8080808080808080ULL));
}

}  // namespace

size_t vimu_utf_utf16_length_of_utf8(const char* src, size_t len) {
  const auto* p = reinterpret_cast<const unsigned char*>(src);
  size_t units = 0;
  size_t i = 0;
  for (; len - i >= 8; i += 8) {
    uint64_t word;
    memcpy(&word, p + i, sizeof word);
    units += 8 - continuations(word) + four_leads(word);
  }
  for (; i < len; ++i) units += ((p[i] & 0xC0) != 0x80) + (p[i] >= 0xF0);
  return units;
}

size_t vimu_utf_utf8_length_of_utf16(const uint16_t* src, size_t len) {
  if (len > SIZE_MAX / 4) return VIMU_UTF_NO_ROOM;
  size_t bytes = 0;
  for (size_t i = 0; i < len; ++i) {
    uint16_t u = src[i];
    bytes += 1 + (u >= 0x80) + (u >= 0x800 && (u < 0xD800 || u > 0xDFFF));
  }
  return bytes;
}

namespace {

// Taken once at load time, so that a call on a short string pays for no
// test of it; a call made before (from another file's start-up) finds
// NONE here and converts by the loop alone, as correctly.
const SimdLevel BEST_LEVEL = utf_simd_level();

// A short string the masked kernels take whole, before any of the
// general driver's work: written, stop and replaced as the driver sets
// them; false when they do not take it. The kernels take and return
// values, so that nothing goes through memory between the calls.
template <typename From, typename To>
inline bool convert_short(SimdLevel level,
                          size_t (*kernel)(const From*, size_t, To*, size_t), const From* src,
                          size_t len, To* dst, size_t dst_len, size_t* stop, int* replaced,
                          size_t& written) {
  if (len - 1 >= LAST_STRETCH || level != SimdLevel::AVX512 || !src || !dst) return false;
  size_t n = kernel(src, len, dst, dst_len);
  if (n == SHORT_REFUSED) return false;
  if (stop) *stop = len;
  if (replaced) *replaced = 0;
  written = n;
  return true;
}

// A conversion of counted text: a short string by kernel, the rest by
// convert_into.
template <typename From, typename To, size_t per_element, size_t slack>
inline size_t convert_buffer(SimdLevel level, size_t (*kernel)(const From*, size_t, To*, size_t),
                             RunFunction<From, To> run, LastFunction<From, To> last,
                             const From* src, size_t len, To* dst, size_t dst_len, size_t* stop,
                             int* replaced) {
  size_t written;
  if (convert_short(level, kernel, src, len, dst, dst_len, stop, replaced, written)) return written;
  return convert_into<From, To, per_element, slack>(level, run, last, src, len, dst, dst_len,
                                                    stop, replaced);
}

inline size_t utf8_buffer(SimdLevel level, const char* src, size_t len, uint16_t* dst,
                          size_t dst_units, size_t* stop, int* replaced) {
  return convert_buffer<unsigned char, uint16_t, 1, UTF8_RUN_SLACK_UNITS>(
      level, utf8_short_avx512, utf8_run, utf8_last, reinterpret_cast<const unsigned char*>(src),
      len, dst, dst_units, stop, replaced);
}

inline size_t utf16_buffer(SimdLevel level, const uint16_t* src, size_t len, char* dst,
                           size_t dst_bytes, size_t* stop, int* replaced) {
  return convert_buffer<uint16_t, char, 3, UTF16_RUN_SLACK_BYTES>(
      level, utf16_short_avx512, utf16_run, utf16_last, src, len, dst, dst_bytes, stop, replaced);
}

}  // namespace

size_t utf8_to_utf16_buffer_by(SimdLevel level, const char* src, size_t len, uint16_t* dst,
                               size_t dst_units, size_t* stop, int* replaced) {
  return utf8_buffer(level, src, len, dst, dst_units, stop, replaced);
}

size_t utf16_to_utf8_buffer_by(SimdLevel level, const uint16_t* src, size_t len, char* dst,
                               size_t dst_bytes, size_t* stop, int* replaced) {
  return utf16_buffer(level, src, len, dst, dst_bytes, stop, replaced);
}

// The public calls take the short path inline: a short string costs one
// call into the kernel and no more.
size_t vimu_utf_utf8_to_utf16(const char* src, size_t len, uint16_t* dst, size_t dst_units,
                              size_t* stop, int* replaced) {
  return utf8_buffer(BEST_LEVEL, src, len, dst, dst_units, stop, replaced);
}

size_t vimu_utf_utf16_to_utf8(const uint16_t* src, size_t len, char* dst, size_t dst_bytes,
                              size_t* stop, int* replaced) {
  return utf16_buffer(BEST_LEVEL, src, len, dst, dst_bytes, stop, replaced);
}
