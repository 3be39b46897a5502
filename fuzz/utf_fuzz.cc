// Fuzzes the UTF-8 / UTF-16 conversions and string helpers. Input: a
// FuzzedDataProvider stream: a random-length replacement string (used when
// the last byte's low bit is set), two small sizes for the bounded helpers,
// then the text, taken both as UTF-8 bytes and as host-order UTF-16 units,
// each up to its first 0. Besides staying in bounds, strict UTF-8 and
// well-formed UTF-16 must come back unchanged through both conversions, no
// conversion may make malformed UTF-8 out of well-formed parts, and every
// SIMD level must give what the per-character loop gives. (A replacement
// that does not itself convert makes utf8_to_utf16 fail.)
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codeconv/utf_paths.h"
#include "fuzz/fuzz_support.h"
#include "vimu/utf.h"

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

// Units of a result through its first 0 unit, or, with until_sentinel,
// through the first 0 unit after U+FFFC.
std::vector<uint16_t> result_units(const uint16_t* s, bool until_sentinel) {
  std::vector<uint16_t> units;
  for (size_t i = 0;; ++i) {
    units.push_back(s[i]);
    if (s[i] == 0 && (!until_sentinel || (i > 0 && s[i - 1] == 0xFFFC))) return units;
  }
}

// utf8_to_utf16 of text by every SIMD level and by the per-character loop:
// the same success, flag and units. With until_sentinel, text ends in five
// ASCII bytes and U+FFFC, so that a result ends in U+FFFC and its 0 unit
// and compares past any 0 unit an overlong form gave.
void check_levels_from_utf8(const char* text, const char* replacement, bool until_sentinel) {
  uint16_t* loop = nullptr;
  int loop_replaced = -1;
  int ok = utf8_to_utf16_by(SimdLevel::NONE, text, &loop, replacement, &loop_replaced);
  for (int l = static_cast<int>(SimdLevel::SSSE3); l <= static_cast<int>(utf_simd_level()); ++l) {
    uint16_t* simd = nullptr;
    int simd_replaced = -1;
    FUZZ_CHECK(utf8_to_utf16_by(static_cast<SimdLevel>(l), text, &simd, replacement,
                                &simd_replaced) == ok);
    if (ok == 1) {
      FUZZ_CHECK(simd_replaced == loop_replaced);
      FUZZ_CHECK(result_units(simd, until_sentinel) == result_units(loop, until_sentinel));
    }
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
  check_levels_from_utf8(text, repl, false);
  std::string ended = std::string(text) + "ZZZZZ\xEF\xBF\xBC";
  char* sentinel_text = fuzz_c_string(reinterpret_cast<const uint8_t*>(ended.data()), ended.size());
  check_levels_from_utf8(sentinel_text, repl, true);
  free(sentinel_text);
  free(text);

  uint16_t* units = fuzz_utf16_string(rest.data(), rest.size());
  fuzz_from_utf16(units, repl);
  check_levels_from_utf16(units, repl);
  free(units);
  return 0;
}
