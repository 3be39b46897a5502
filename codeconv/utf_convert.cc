// UTF-16 <-> UTF-8 conversion of 0-ended strings into allocated results.
// Each conversion measures its input once, allocates the worst case of its
// result once and converts in one pass of the loops of utf_run.h, writing
// the replacement where they stop for one.
//
// Room for long replacements: the worst case (4 bytes a unit, 2 units a
// byte) holds any replacement up to the room of what it replaces: two
// units (8 bytes) in UTF-16 to UTF-8, a sequence of L >= 2 bytes (2L
// units) in UTF-8 to UTF-16. Before each replacement is written the buffer
// is checked against the replacement plus the worst case of the input
// still to come, and grown (by half again at least) when that does not
// fit. With a replacement that fits, the check never grows anything.
#include "vimu/utf.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "codeconv/unit_count.h"
#include "codeconv/utf_paths.h"
#include "codeconv/utf_run.h"

namespace {

constexpr char DEFAULT_REPLACEMENT[] = "?";
constexpr uint16_t DEFAULT_REPLACEMENT16[] = {0x003F, 0};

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
  for (;;) {
    RunResult run = utf16_run(level, p, end, end, o);
    if (run.stop == RunStop::DONE) break;
    if (run.stop == RunStop::MALFORMED) return 0;
    p += run.length;
    if (!put_replacement(result, o, rep, rep_len, 4 * static_cast<size_t>(end - p))) return 0;
    did_replace = true;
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
  for (;;) {
    RunResult run = utf8_run(level, p, end, end, o);
    if (run.stop == RunStop::DONE) break;
    if (run.stop == RunStop::MALFORMED) return 0;
    p += run.length;
    if (!put_replacement(result, o, rep, rep_len, 2 * static_cast<size_t>(end - p))) return 0;
    did_replace = true;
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
