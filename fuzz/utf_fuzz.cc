// Fuzzes the UTF-8 / UTF-16 conversions and string helpers. Input: a
// FuzzedDataProvider stream: a random-length replacement string (used when
// the last byte's low bit is set), two small sizes for the bounded helpers,
// then the text, taken both as UTF-8 bytes and as host-order UTF-16 units,
// each up to its first 0, and whole (0s included) for the counted calls of
// <vimu/utf_buffer.h>. Besides staying in bounds, strict UTF-8 and
// well-formed UTF-16 must come back unchanged through both conversions, no
// conversion may make malformed UTF-8 out of well-formed parts, every SIMD
// level must give what the per-character loop gives, and the counted calls
// must give what the 0-ended ones give, into an output of any size, never
// past it, within what their length functions promise. (A replacement
// that does not itself convert makes utf8_to_utf16 fail.)
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codeconv/utf_paths.h"
#include "fuzz/fuzz_support.h"
#include "vimu/utf.h"
#include "vimu/utf_buffer.h"

namespace {

// Well-formed UTF-16 that utf16_to_utf8 must convert: pairs complete, no
// lone surrogate, no 0xFFFE or 0xFFFF.
bool well_formed_utf16(const uint16_t* s) {
  for (; *s != 0; ++s) {
    if (*s >= 0xD800 && *s <= 0xDBFF) {
      if (s[1] < 0xDC00 || s[1] > 0xDFFF) return false;
      ++s;
    } else if ((*s >= 0xDC00 && *s <= 0xDFFF) || *s == 0xFFFE || *s == 0xFFFF) {
      return false;
    }
  }
  return true;
}

// utf8_to_utf16 of text by every SIMD level and by the per-character loop:
// the same success, flag and units.
void check_levels_from_utf8(const char* text, const char* replacement) {
  uint16_t* loop = nullptr;
  int loop_replaced = -1;
  int ok = utf8_to_utf16_by(SimdLevel::NONE, text, &loop, replacement, &loop_replaced);
  for (int l = static_cast<int>(SimdLevel::SSSE3); l <= static_cast<int>(utf_simd_level()); ++l) {
    uint16_t* simd = nullptr;
    int simd_replaced = -1;
    FUZZ_CHECK(utf8_to_utf16_by(static_cast<SimdLevel>(l), text, &simd, replacement,
                                &simd_replaced) == ok);
    if (ok == 1) FUZZ_CHECK(simd_replaced == loop_replaced && utf16_compare(simd, loop) == 0);
    free(simd);
  }
  free(loop);
}

// utf16_to_utf8 of units by every SIMD level and by the per-character loop.
void check_levels_from_utf16(const uint16_t* units, const char* replacement) {
  char* loop = nullptr;
  int loop_replaced = -1;
  int ok = utf16_to_utf8_by(SimdLevel::NONE, units, &loop, replacement, &loop_replaced);
  for (int l = static_cast<int>(SimdLevel::SSSE3); l <= static_cast<int>(utf_simd_level()); ++l) {
    char* simd = nullptr;
    int simd_replaced = -1;
    FUZZ_CHECK(utf16_to_utf8_by(static_cast<SimdLevel>(l), units, &simd, replacement,
                                &simd_replaced) == ok);
    if (ok == 1) FUZZ_CHECK(simd_replaced == loop_replaced && strcmp(simd, loop) == 0);
    free(simd);
  }
  free(loop);
}

void check_printable(const uint16_t* s, int out_size, int max_units) {
  char* out = static_cast<char*>(malloc(static_cast<size_t>(out_size)));
  int written = utf16_printable(out, out_size, s, max_units);
  FUZZ_CHECK(written >= 0 && written < out_size);
  FUZZ_CHECK(strlen(out) == static_cast<size_t>(written));
  free(out);
}

void check_utf16_helpers(const uint16_t* s, int out_size, int count) {
  int length = utf16_length(s);
  uint16_t* copy = utf16_dup(s);
  FUZZ_CHECK(copy != nullptr && utf16_compare(copy, s) == 0 && utf16_length(copy) == length);
  FUZZ_CHECK(utf16_compare_n(copy, s, count) == 0);
  free(copy);
  utf16_is_bmp(s);
  check_printable(s, out_size, count);
  // Exactly count units are written: the guard unit after them stays.
  size_t n = count > 0 ? static_cast<size_t>(count) : 0;
  std::vector<uint16_t> exact(n + 1, 0xAAAA);
  utf16_copy_n(exact.data(), s, count);
  FUZZ_CHECK(exact[n] == 0xAAAA);
}

void fuzz_from_utf8(const char* text, const char* replacement, int out_size, int count) {
  size_t bytes = strlen(text);
  FUZZ_CHECK(utf8_is_bmp(text) == 0 || utf8_is_bmp(text) == 1);
  int prefix = utf8_prefix_bytes(text, count);
  FUZZ_CHECK(prefix >= -1 && prefix <= static_cast<int>(bytes));

  uint16_t* units = nullptr;
  int replaced = -1;
  int ok = utf8_to_utf16(text, &units, replacement, &replaced);
  FUZZ_CHECK(utf8_to_utf16(text, nullptr, replacement, nullptr) == ok);
  FUZZ_CHECK((ok == 1) == (units != nullptr));
  bool strict = fuzz_strict_utf8(text, bytes) && fuzz_usable_replacement(replacement);
  if (strict) FUZZ_CHECK(ok == 1 && replaced == 0);
  if (ok != 1) return;
  FUZZ_CHECK(replaced == 0 || replaced == 1);
  check_utf16_helpers(units, out_size, count);
  if (strict) {
    char* back = nullptr;
    int back_replaced = -1;
    FUZZ_CHECK(utf16_to_utf8(units, &back, replacement, &back_replaced) == 1);
    FUZZ_CHECK(back_replaced == 0 && strcmp(back, text) == 0);
    free(back);
  }
  free(units);
}

void fuzz_from_utf16(const uint16_t* units, const char* replacement) {
  char* text = nullptr;
  int replaced = -1;
  int ok = utf16_to_utf8(units, &text, replacement, &replaced);
  FUZZ_CHECK(utf16_to_utf8(units, nullptr, replacement, nullptr) == ok);
  FUZZ_CHECK((ok == 1) == (text != nullptr));
  bool well_formed = well_formed_utf16(units);
  if (well_formed) FUZZ_CHECK(ok == 1 && replaced == 0);
  if (ok != 1) return;
  FUZZ_CHECK(replaced == 0 || replaced == 1);
  size_t bytes = strlen(text);
  if (replacement == nullptr || fuzz_strict_utf8(replacement, strlen(replacement))) {
    FUZZ_CHECK(fuzz_strict_utf8(text, bytes));
  }
  if (well_formed && fuzz_usable_replacement(replacement)) {
    uint16_t* back = nullptr;
    int back_replaced = -1;
    FUZZ_CHECK(utf8_to_utf16(text, &back, replacement, &back_replaced) == 1);
    FUZZ_CHECK(back_replaced == 0 && utf16_compare(back, units) == 0);
    free(back);
  }
  free(text);
}

// Output of a counted call: the result, where it stopped, its flag, and
// what it wrote (the whole output when it failed).
template <typename T>
struct Counted {
  size_t result;
  size_t stop;
  int replaced;
  std::vector<T> out;
  bool operator==(const Counted&) const = default;
};

// vimu_utf_utf8_to_utf16 of the n bytes at text into room units, by level,
// in an output of exactly that size (the sanitizers see a store past it).
Counted<uint16_t> buffer_from_utf8(SimdLevel level, const uint8_t* text, size_t n, size_t room) {
  std::vector<uint16_t> out(room, 0xAAAA);
  Counted<uint16_t> c{0, 0, -1, {}};
  c.result = utf8_to_utf16_buffer_by(level, reinterpret_cast<const char*>(text), n,
                                     room ? out.data() : nullptr, room, &c.stop, &c.replaced);
  out.resize(c.result <= room ? c.result : room);
  c.out = std::move(out);
  return c;
}

Counted<char> buffer_from_utf16(SimdLevel level, const uint16_t* units, size_t n, size_t room) {
  std::vector<char> out(room, '\x55');
  Counted<char> c{0, 0, -1, {}};
  c.result = utf16_to_utf8_buffer_by(level, units, n, room ? out.data() : nullptr, room, &c.stop,
                                     &c.replaced);
  out.resize(c.result <= room ? c.result : room);
  c.out = std::move(out);
  return c;
}

// A counted call by every level against the loop, into room; then, into
// the worst case, against the 0-ended call on input without a 0 (want_ok,
// want: its success and result, want_replaced its flag).
template <typename T, typename Call>
void check_counted(Call call, size_t n, size_t room, size_t worst, size_t length, int want_ok,
                   const std::vector<T>& want, int want_replaced) {
  Counted<T> loop = call(SimdLevel::NONE, room);
  FUZZ_CHECK(loop.result == VIMU_UTF_MALFORMED || loop.result == VIMU_UTF_NO_ROOM ||
             loop.result <= room);
  FUZZ_CHECK(loop.stop <= n);
  if (loop.result == VIMU_UTF_NO_ROOM) FUZZ_CHECK(room < length);
  for (int l = static_cast<int>(SimdLevel::SSSE3); l <= static_cast<int>(utf_simd_level()); ++l) {
    Counted<T> simd = call(static_cast<SimdLevel>(l), room);
    FUZZ_CHECK(simd.result == loop.result);
    if (loop.result == VIMU_UTF_MALFORMED) {
      FUZZ_CHECK(simd.stop == loop.stop);
    } else if (loop.result != VIMU_UTF_NO_ROOM) {
      FUZZ_CHECK(simd == loop);
    }
  }
  Counted<T> whole = call(utf_simd_level(), worst);
  FUZZ_CHECK(whole.result != VIMU_UTF_NO_ROOM);
  if (whole.result != VIMU_UTF_MALFORMED) FUZZ_CHECK(whole.result <= length);
  if (want_ok < 0) return;  // the input holds a 0: no 0-ended call to hold it to
  FUZZ_CHECK((whole.result != VIMU_UTF_MALFORMED) == (want_ok == 1));
  if (want_ok == 1) FUZZ_CHECK(whole.out == want && whole.replaced == want_replaced);
}

void fuzz_buffer_from_utf8(const uint8_t* text, size_t n, size_t room) {
  int want_ok = -1;
  std::vector<uint16_t> want;
  int want_replaced = -1;
  if (n == 0 || !memchr(text, 0, n)) {
    char* c_text = fuzz_c_string(text, n);
    uint16_t* units = nullptr;
    want_ok = utf8_to_utf16(c_text, &units, nullptr, &want_replaced);
    if (units) want.assign(units, units + utf16_length(units));
    free(units);
    free(c_text);
  }
  check_counted<uint16_t>(
      [&](SimdLevel level, size_t r) { return buffer_from_utf8(level, text, n, r); }, n, room, n,
      vimu_utf_utf16_length_of_utf8(reinterpret_cast<const char*>(text), n), want_ok, want,
      want_replaced);
}

void fuzz_buffer_from_utf16(const uint16_t* units, size_t n, size_t room) {
  int want_ok = -1;
  std::vector<char> want;
  int want_replaced = -1;
  if (std::find(units, units + n, 0) == units + n) {
    std::vector<uint16_t> ended(units, units + n);
    ended.push_back(0);
    char* text = nullptr;
    want_ok = utf16_to_utf8(ended.data(), &text, nullptr, &want_replaced);
    if (text) want.assign(text, text + strlen(text));
    free(text);
  }
  check_counted<char>(
      [&](SimdLevel level, size_t r) { return buffer_from_utf16(level, units, n, r); }, n, room,
      3 * n, vimu_utf_utf8_length_of_utf16(units, n), want_ok, want, want_replaced);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  bool use_replacement = input.ConsumeIntegral<uint8_t>() & 1;
  std::string replacement = input.ConsumeRandomLengthString(24);
  int out_size = input.ConsumeIntegralInRange<int>(1, 96);
  int count = input.ConsumeIntegralInRange<int>(-2, 64);
  std::vector<uint8_t> rest = input.ConsumeRemainingBytes<uint8_t>();

  const char* repl = use_replacement ? replacement.c_str() : nullptr;
  char* text = fuzz_c_string(rest.data(), rest.size());
  fuzz_from_utf8(text, repl, out_size, count);
  check_levels_from_utf8(text, repl);
  free(text);

  // The counted calls on the whole input, into an output of a size drawn
  // from the input (out_size and count) around the need.
  size_t room = static_cast<size_t>(out_size) * static_cast<size_t>(count + 3) % (rest.size() + 3);
  fuzz_buffer_from_utf8(rest.data(), rest.size(), room);
  std::vector<uint16_t> all_units(rest.size() / 2);
  if (!all_units.empty()) memcpy(all_units.data(), rest.data(), 2 * all_units.size());
  fuzz_buffer_from_utf16(all_units.data(), all_units.size(), 3 * room / 2);

  uint16_t* units = fuzz_utf16_string(rest.data(), rest.size());
  fuzz_from_utf16(units, repl);
  check_levels_from_utf16(units, repl);
  free(units);
  return 0;
}
