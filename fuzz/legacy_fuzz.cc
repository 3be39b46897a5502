// Fuzzes the legacy charset conversions (EUC-JP by default). Input: a
// FuzzedDataProvider stream: a random-length replacement string (used when
// the last byte's low bit is set), then bytes taken as internal-charset
// text, as UTF-8 text (each up to its first 0) and as host-order UTF-16
// units. Besides staying in bounds and leaking nothing, every conversion
// must give the same answer when repeated (the converters are kept for the
// process's life), UTF-8 it produces from well-formed parts must be
// well-formed, ASCII must pass unchanged, and the EUC-JP fast path must
// give what the general path gives.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codeconv/legacy_general.h"
#include "fuzz/fuzz_support.h"
#include "vimu/legacy.h"
#include "vimu/utf.h"

namespace {

size_t length_of(const char* s) { return strlen(s); }
size_t length_of(const uint16_t* s) { return static_cast<size_t>(utf16_length(s)); }

// Runs a conversion twice: both runs must agree. Returns the first result
// (null on failure) and its replaced flag.
template <typename In, typename Out>
Out* convert_twice(int (*convert)(const In*, Out**, const char*, int*), const In* src,
                   const char* replacement, int* replaced) {
  Out* first = nullptr;
  int ok = convert(src, &first, replacement, replaced);
  FUZZ_CHECK((ok == 1) == (first != nullptr));
  if (ok == 1) FUZZ_CHECK(*replaced == 0 || *replaced == 1);
  Out* second = nullptr;
  int again_replaced = -1;
  FUZZ_CHECK(convert(src, &second, replacement, &again_replaced) == ok);
  if (ok == 1) {
    size_t n = length_of(first);
    FUZZ_CHECK(length_of(second) == n && memcmp(first, second, n * sizeof(Out)) == 0);
    FUZZ_CHECK(again_replaced == *replaced);
  }
  free(second);
  FUZZ_CHECK(convert(src, nullptr, replacement, nullptr) == ok);
  return first;
}

// The conversion and its general path give the same answer: success,
// result and flag.
template <typename In, typename Out>
void check_same_as_general(int (*convert)(const In*, Out**, const char*, int*),
                           int (*general)(const In*, Out**, const char*, int*), const In* src,
                           const char* replacement) {
  Out* fast_out = nullptr;
  Out* general_out = nullptr;
  int fast_replaced = -1;
  int general_replaced = -1;
  int ok = convert(src, &fast_out, replacement, &fast_replaced);
  FUZZ_CHECK(general(src, &general_out, replacement, &general_replaced) == ok);
  if (ok == 1) {
    size_t n = length_of(fast_out);
    FUZZ_CHECK(length_of(general_out) == n && memcmp(fast_out, general_out, n * sizeof(Out)) == 0);
    FUZZ_CHECK(fast_replaced == general_replaced);
  }
  free(fast_out);
  free(general_out);
}

bool is_ascii(const char* s) {
  for (; *s != '\0'; ++s) {
    if (static_cast<unsigned char>(*s) >= 0x80) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  bool use_replacement = input.ConsumeIntegral<uint8_t>() & 1;
  std::string replacement_text = input.ConsumeRandomLengthString(24);
  std::vector<uint8_t> rest = input.ConsumeRemainingBytes<uint8_t>();
  const char* replacement = use_replacement ? replacement_text.c_str() : nullptr;
  bool sound_replacement =
      replacement == nullptr || fuzz_strict_utf8(replacement, strlen(replacement));

  char* text = fuzz_c_string(rest.data(), rest.size());
  // The slow path builds the replacement in the internal charset, and a
  // genuine "?" takes ASCII text there; one that does not convert fails it.
  bool ascii = is_ascii(text) && fuzz_usable_replacement(replacement) &&
               (replacement == nullptr ||
                utf8_to_legacy(replacement, nullptr, nullptr, nullptr) == 1);
  uint16_t* units = fuzz_utf16_string(rest.data(), rest.size());

  int replaced = -1;
  free(convert_twice(legacy_to_utf16, text, replacement, &replaced));
  check_same_as_general(legacy_to_utf16, legacy_to_utf16_general, text, replacement);

  char* utf8 = convert_twice(legacy_to_utf8, text, replacement, &replaced);
  if (utf8 != nullptr && sound_replacement) FUZZ_CHECK(fuzz_strict_utf8(utf8, strlen(utf8)));
  if (ascii) FUZZ_CHECK(utf8 != nullptr && replaced == 0 && strcmp(utf8, text) == 0);
  free(utf8);

  char* legacy = convert_twice(utf8_to_legacy, text, replacement, &replaced);
  if (ascii) FUZZ_CHECK(legacy != nullptr && replaced == 0 && strcmp(legacy, text) == 0);
  free(legacy);

  free(convert_twice(utf16_to_legacy, units, replacement, &replaced));
  check_same_as_general(utf16_to_legacy, utf16_to_legacy_general, units, replacement);

  free(units);
  free(text);
  return 0;
}
