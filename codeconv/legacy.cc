// Conversion between the internal legacy charset and UTF-16 / UTF-8 through
// libc's iconv. Each direction converts the whole string in one call and
// scans the result for signs of substitution; only when that fails or
// shows one does it convert again one character at a time, replacing what
// the converter refuses. The exact scan, which steps over characters one
// by one, runs only when a cheap search finds the sign anywhere at all.
// When the internal charset is EUC-JP, a fast path (euc_jp.h) comes first
// and gives the same result without the whole-string call.
//
// Byte order at the platform converter, found by experiment on glibc 2.36
// (x86-64, little-endian):
// - "UTF-16" as target writes a byte-order mark (FF FE) at the start of a
//   converter's first output only; all units are in host order.
// - "UTF-16" as source reads host-order units when no mark leads; a mark at
//   the very start of a converter's first input is consumed and picks the
//   order; anywhere later, U+FEFF is an ordinary character (which EUC-JP
//   lacks, so the conversion refuses it).
// - "UTF-16LE" and "UTF-16BE" write no mark and consume none; U+FEFF is
//   always a character.
// So the converters name the host's order explicitly: no result carries a
// mark, not even the first of a process, no leading U+FEFF of an input is
// swallowed, and no priming conversion is needed to absorb a mark.
//
// Room for long replacements: results start at the worst case for
// replacements that fit in the room of what they replace (4 bytes a legacy
// byte, 3 bytes a UTF-16 unit) and grow when a longer replacement, or a
// converter that writes more than that, needs it.
#include "vimu/legacy.h"

#include <iconv.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "codeconv/euc_jp.h"
#include "codeconv/iconv_step.h"
#include "codeconv/legacy_general.h"
#include "vimu/conf.h"
#include "vimu/utf.h"

namespace {

constexpr const char* UTF16_CHARSET =
    std::endian::native == std::endian::little ? "UTF-16LE//" : "UTF-16BE//";
constexpr char CONF_SECTION[] = "CodeConvert/LocaleName";
constexpr uint16_t SUBSTITUTE16 = 0xFFFD;
constexpr char SUBSTITUTE_LEGACY = '?';
constexpr uint16_t DEFAULT_REPLACEMENT16[] = {0x003F, 0};
constexpr char DEFAULT_REPLACEMENT_LEGACY[] = "?";

// The charset names point at these literals or into the configuration
// object given to codeconv_configure.
const char* internal_charset = "EUC-JP//";
const char* utf8_charset = "UTF-8//";
const char* sjis_charset = "SJIS//";

// Opened on first use and never closed; a failed open is remembered so
// that it is not retried. euc_jp: opened for EUC-JP, which passed ASCII
// through unchanged when tried, so the fast path may use it.
struct Converter {
  enum class State { UNOPENED, OPEN, FAILED };
  State state = State::UNOPENED;
  iconv_t cd = reinterpret_cast<iconv_t>(-1);
  bool euc_jp = false;
};
Converter legacy_to_utf16_converter;
Converter utf16_to_legacy_converter;

// The converter of one direction, opened when it is not yet, with legacy
// the charset of its legacy side and passes_ascii the fast path's test;
// false when it cannot be opened, now or before.
bool open_converter(Converter* c, const char* tocode, const char* fromcode, const char* legacy,
                    bool (*passes_ascii)(iconv_t)) {
  if (c->state == Converter::State::UNOPENED) {
    c->cd = iconv_open(tocode, fromcode);
    c->state =
        c->cd == reinterpret_cast<iconv_t>(-1) ? Converter::State::FAILED : Converter::State::OPEN;
    c->euc_jp = c->state == Converter::State::OPEN && is_euc_jp(legacy) && passes_ascii(c->cd);
  }
  return c->state == Converter::State::OPEN;
}

struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};

// True when unit occurs anywhere in count units, four units a step: a
// unit equal to it is 0 in word ^ pattern, which the borrow test finds.
bool contains_unit(const char* bytes, size_t count, uint16_t unit) {
  constexpr uint64_t LOW_BITS = 0x0001000100010001ULL;
  constexpr uint64_t HIGH_BITS = 0x8000800080008000ULL;
  const uint64_t pattern = LOW_BITS * unit;
  size_t i = 0;
  for (; count - i >= 4; i += 4) {
    uint64_t word;
    memcpy(&word, bytes + 2 * i, sizeof word);
    uint64_t x = word ^ pattern;
    if ((x - LOW_BITS) & ~x & HIGH_BITS) return true;
  }
  for (; i < count; ++i) {
    if (unit_at(bytes, 2 * i) == unit) return true;
  }
  return false;
}

// True when the converter's UTF-16 output holds its substitution character
// where a character starts.
bool shows_substitution16(const char* bytes, size_t length) {
  size_t count = length / 2;
  // The exact scan is a dependent loop: first look whether 0xFFFD is there at all.
  if (!contains_unit(bytes, count, SUBSTITUTE16)) return false;
  for (size_t i = 0; i < count;) {
    uint16_t unit = unit_at(bytes, 2 * i);
    if (unit == SUBSTITUTE16) return true;
    i += unit >= 0xD800 && unit <= 0xDFFE ? 2 : 1;
  }
  return false;
}

// True when a legacy character in the converter's output starts with '?'.
bool shows_substitution_legacy(const char* bytes, size_t length) {
  if (!memchr(bytes, SUBSTITUTE_LEGACY, length)) return false;
  for (size_t i = 0; i < length;) {
    unsigned char b = static_cast<unsigned char>(bytes[i]);
    if (b == SUBSTITUTE_LEGACY) return true;
    i += legacy_char_length(b);
  }
  return false;
}

// The replacement in the output's form: replacement converted by
// to_output with no replacement of its own, or fallback when none is
// given; null when it cannot be converted.
template <typename T>
const T* output_replacement(const char* replacement,
                            int (*to_output)(const char*, T**, const char*, int*),
                            const T* fallback, std::unique_ptr<T, FreeDeleter>* owned) {
  if (!replacement) return fallback;
  T* converted = nullptr;
  if (!to_output(replacement, &converted, nullptr, nullptr)) return nullptr;
  owned->reset(converted);
  return converted;
}

// The second pass: converts length bytes of in one character at a time
// and writes the replacement for each character the converter refuses or
// substitutes. char_bytes(pos) gives the bytes of the character at pos (0
// where none may start); substituted(pos, bytes, out, n) tells the
// converter's substitute in the n bytes it wrote. False on a character
// that cannot start or runs past the end, and when memory runs out.
template <typename CharBytes, typename Substituted>
bool convert_by_char(iconv_t cd, const char* in, size_t length, const void* rep, size_t rep_bytes,
                     int* replaced, Result* out, CharBytes char_bytes, Substituted substituted) {
  for (size_t pos = 0; pos < length;) {
    size_t k = char_bytes(pos);
    if (k == 0 || k > length - pos) return false;
    size_t before = out->used();
    Step step = convert(cd, in + pos, k, out);
    if (step == Step::NO_MEMORY) return false;
    if (step == Step::REFUSED || substituted(pos, k, out->data() + before, out->used() - before)) {
      out->set_used(before);
      if (!out->append(rep, rep_bytes)) return false;
      if (replaced) *replaced = 1;
    }
    pos += k;
  }
  return true;
}

// The second pass of legacy_to_utf16; characters are measured by the
// EUC-JP rule, and a lone 0xFFFD is the converter's substitute.
bool legacy_to_utf16_by_char(iconv_t cd, const char* src, size_t length, const char* replacement,
                             int* replaced, Result* out) {
  std::unique_ptr<uint16_t, FreeDeleter> owned;
  const uint16_t* rep =
      output_replacement(replacement, utf8_to_utf16, DEFAULT_REPLACEMENT16, &owned);
  if (!rep) return false;
  auto char_bytes = [src](size_t pos) {
    return legacy_char_length(static_cast<unsigned char>(src[pos]));
  };
  auto substituted = [](size_t, size_t, const char* written, size_t n) {
    return n == sizeof(uint16_t) && unit_at(written, 0) == SUBSTITUTE16;
  };
  return convert_by_char(cd, src, length, rep,
                         static_cast<size_t>(utf16_length(rep)) * sizeof(uint16_t), replaced, out,
                         char_bytes, substituted);
}

// The second pass of utf16_to_legacy; it fails on a lone low surrogate,
// 0xFFFE and 0xFFFF, and a lone '?' is the converter's substitute unless
// the input was '?' itself.
bool utf16_to_legacy_by_unit(iconv_t cd, const uint16_t* src, size_t units, const char* replacement,
                             int* replaced, Result* out) {
  std::unique_ptr<char, FreeDeleter> owned;
  const char* rep =
      output_replacement(replacement, utf8_to_legacy, DEFAULT_REPLACEMENT_LEGACY, &owned);
  if (!rep) return false;
  auto char_bytes = [src](size_t pos) { return utf16_char_bytes(src[pos / 2]); };
  auto substituted = [src](size_t pos, size_t k, const char* written, size_t n) {
    bool genuine = k == sizeof(uint16_t) && src[pos / 2] == 0x003F;
    return n == 1 && written[0] == SUBSTITUTE_LEGACY && !genuine;
  };
  // A high surrogate before a unit that is no low one is refused with it.
  return convert_by_char(cd, reinterpret_cast<const char*>(src), units * sizeof(uint16_t), rep,
                         strlen(rep), replaced, out, char_bytes, substituted);
}

using ToUtf16 = int (*)(const char*, uint16_t**, const char*, int*);
using FromUtf16 = int (*)(const uint16_t*, char**, const char*, int*);

// src converted by first to UTF-16 and by second on from there; the flag
// tells a replacement in either step.
int by_way_of_utf16(ToUtf16 first, FromUtf16 second, const char* src, char** out,
                    const char* replacement, int* replaced) {
  if (out) *out = nullptr;
  if (replaced) *replaced = 0;
  uint16_t* middle = nullptr;
  int first_replaced = 0;
  if (!first(src, &middle, replacement, &first_replaced)) return 0;
  std::unique_ptr<uint16_t, FreeDeleter> own_middle(middle);
  if (!second(middle, out, replacement, replaced)) return 0;
  if (replaced && first_replaced) *replaced = 1;
  return 1;
}

// What sets the two directions apart for convert_text.
struct Frame {
  Converter* converter;
  const char* tocode;
  const char* fromcode;
  const char* legacy_charset;  // the one of the two on the legacy side
  bool (*passes_ascii)(iconv_t);
  size_t terminator_size;
  size_t room_per_item;  // result bytes allocated for each input item
};

// Opens the direction's converter; converts by fast_pass where the
// converter allows and that gets through, else length bytes of in whole
// and, when that fails or shows a substitution, again by second_pass; the
// terminated result, or null on failure. items counts the input's items
// (bytes or UTF-16 units) for the first allocation.
template <typename FastPass, typename SecondPass>
char* convert_text(const Frame& frame, bool allow_fast, const char* in, size_t length, size_t items,
                   bool (*shows_substitution)(const char*, size_t), FastPass fast_pass,
                   SecondPass second_pass) {
  Converter* c = frame.converter;
  if (!open_converter(c, frame.tocode, frame.fromcode, frame.legacy_charset, frame.passes_ascii)) {
    return nullptr;
  }
  Result result(frame.terminator_size);
  if (!result.allocate(items, frame.room_per_item)) return nullptr;
  if (c->euc_jp && allow_fast) {
    FastPath path = fast_pass(c->cd, &result);
    if (path == FastPath::DONE) return result.finish();
    if (path == FastPath::NO_MEMORY) return nullptr;
    result.set_used(0);
  }
  Step step = convert(c->cd, in, length, &result);
  if (step == Step::NO_MEMORY) return nullptr;
  if (step == Step::REFUSED || shows_substitution(result.data(), result.used())) {
    result.set_used(0);
    if (!second_pass(c->cd, &result)) return nullptr;
  }
  return result.finish();
}

// Hands text over through out, or frees it when out is null; 1, or 0 for
// no text.
template <typename T>
int hand_over(char* text, T** out) {
  if (!text) return 0;
  if (out) {
    *out = reinterpret_cast<T*>(text);
  } else {
    free(text);
  }
  return 1;
}

// legacy_to_utf16, by the fast path first where allow_fast lets it.
int to_utf16(const char* src, uint16_t** out, const char* replacement, int* replaced,
             bool allow_fast) {
  if (out) *out = nullptr;
  if (replaced) *replaced = 0;
  if (!src) return 0;
  size_t length = strlen(src);
  auto fast = [&](iconv_t cd, Result* result) { return euc_jp_to_utf16(cd, src, length, result); };
  auto by_char = [&](iconv_t cd, Result* result) {
    return legacy_to_utf16_by_char(cd, src, length, replacement, replaced, result);
  };
  // Two units a byte, as in the worst case of UTF-8 to UTF-16.
  Frame frame = {
      &legacy_to_utf16_converter,  UTF16_CHARSET,    internal_charset,    internal_charset,
      euc_jp_decoder_passes_ascii, sizeof(uint16_t), 2 * sizeof(uint16_t)};
  return hand_over(
      convert_text(frame, allow_fast, src, length, length, shows_substitution16, fast, by_char),
      out);
}

// utf16_to_legacy, by the fast path first where allow_fast lets it.
int from_utf16(const uint16_t* src, char** out, const char* replacement, int* replaced,
               bool allow_fast) {
  if (out) *out = nullptr;
  if (replaced) *replaced = 0;
  if (!src) return 0;
  size_t units = static_cast<size_t>(utf16_length(src));
  auto fast = [&](iconv_t cd, Result* result) {
    FastPath path = utf16_to_euc_jp(cd, src, units, result);
    // A genuine '?' sends the general path to its second pass, which
    // fails when the replacement does not convert: that case is left to it.
    if (path == FastPath::DONE && replacement &&
        memchr(result->data(), SUBSTITUTE_LEGACY, result->used())) {
      return FastPath::GENERAL;
    }
    return path;
  };
  auto by_unit = [&](iconv_t cd, Result* result) {
    return utf16_to_legacy_by_unit(cd, src, units, replacement, replaced, result);
  };
  Frame frame = {&utf16_to_legacy_converter,
                 internal_charset,
                 UTF16_CHARSET,
                 internal_charset,
                 euc_jp_encoder_passes_ascii,
                 1,
                 3};
  return hand_over(
      convert_text(frame, allow_fast, reinterpret_cast<const char*>(src), units * sizeof(uint16_t),
                   units, shows_substitution_legacy, fast, by_unit),
      out);
}

}  // namespace

int legacy_to_utf16(const char* src, uint16_t** out, const char* replacement, int* replaced) {
  return to_utf16(src, out, replacement, replaced, true);
}

int utf16_to_legacy(const uint16_t* src, char** out, const char* replacement, int* replaced) {
  return from_utf16(src, out, replacement, replaced, true);
}

int legacy_to_utf16_general(const char* src, uint16_t** out, const char* replacement,
                            int* replaced) {
  return to_utf16(src, out, replacement, replaced, false);
}

int utf16_to_legacy_general(const uint16_t* src, char** out, const char* replacement,
                            int* replaced) {
  return from_utf16(src, out, replacement, replaced, false);
}

int legacy_to_utf8(const char* src, char** out, const char* replacement, int* replaced) {
  return by_way_of_utf16(legacy_to_utf16, utf16_to_utf8, src, out, replacement, replaced);
}

int utf8_to_legacy(const char* src, char** out, const char* replacement, int* replaced) {
  return by_way_of_utf16(utf8_to_utf16, utf16_to_legacy, src, out, replacement, replaced);
}

int codeconv_configure(CMCNF_CONF* conf) {
  conf_get_string(conf, CONF_SECTION, "UTF8", "UTF-8//", &utf8_charset);
  conf_get_string(conf, CONF_SECTION, "EUC", "EUC-JP//", &internal_charset);
  conf_get_string(conf, CONF_SECTION, "SHIFT", "SJIS//", &sjis_charset);
  return 1;
}
