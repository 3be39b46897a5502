// Conversion between the internal legacy charset and UTF-16 / UTF-8 through
// libc's iconv. Each direction converts the whole string in one call and
// scans the result for signs of substitution; only when that fails or
// shows one does it convert again one character at a time, replacing what
// the converter refuses.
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
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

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
// that it is not retried.
struct Converter {
  enum class State { UNOPENED, OPEN, FAILED };
  State state = State::UNOPENED;
  iconv_t cd = reinterpret_cast<iconv_t>(-1);
};
Converter legacy_to_utf16_converter;
Converter utf16_to_legacy_converter;

// The converter of one direction, opened when it is not yet; false when it
// cannot be opened, now or before.
bool open_converter(Converter* c, const char* tocode, const char* fromcode, iconv_t* cd) {
  if (c->state == Converter::State::UNOPENED) {
    c->cd = iconv_open(tocode, fromcode);
    c->state = c->cd == reinterpret_cast<iconv_t>(-1) ? Converter::State::FAILED
                                                      : Converter::State::OPEN;
  }
  *cd = c->cd;
  return c->state == Converter::State::OPEN;
}

struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};

// The result under construction, as bytes with room kept at the end for
// its terminator of terminator_size 0 bytes; freed unless handed over.
class Result {
 public:
  explicit Result(size_t terminator_size) : terminator_size_(terminator_size) {}
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  ~Result() { free(data_); }

  // Room for count bytes plus the terminator; false when the size overflows
  // or memory runs out.
  bool allocate(size_t count, size_t unit) {
    size_t bytes;
    if (__builtin_mul_overflow(count, unit, &bytes)) return false;
    return grow(bytes);
  }
  // Makes room for at least extra more bytes, doubling at least.
  bool grow(size_t extra) {
    if (data_ && room() >= extra) return true;
    size_t needed;
    if (__builtin_add_overflow(used_ + terminator_size_, extra, &needed)) return false;
    size_t doubled = capacity_ > SIZE_MAX / 2 ? SIZE_MAX : capacity_ * 2;
    size_t capacity = needed > doubled ? needed : doubled;
    char* p = static_cast<char*>(realloc(data_, capacity));
    if (!p) return false;
    data_ = p;
    capacity_ = capacity;
    return true;
  }
  bool append(const void* bytes, size_t n) {
    if (!grow(n)) return false;
    memcpy(data_ + used_, bytes, n);
    used_ += n;
    return true;
  }
  char* data() { return data_; }
  size_t used() const { return used_; }
  void set_used(size_t used) { used_ = used; }
  size_t room() const { return capacity_ - terminator_size_ - used_; }
  // Ends the text with its terminator; the caller owns the buffer.
  char* finish() {
    memset(data_ + used_, 0, terminator_size_);
    return std::exchange(data_, nullptr);
  }

 private:
  char* data_ = nullptr;
  size_t capacity_ = 0;
  size_t used_ = 0;
  size_t terminator_size_;
};

enum class Step { CONVERTED, REFUSED, NO_MEMORY };

// Feeds length bytes of in through cd onto the end of out, growing out when
// the converter runs out of room. Refused input leaves out as it was.
Step convert(iconv_t cd, const char* in, size_t length, Result* out) {
  size_t start = out->used();
  char* in_ptr = const_cast<char*>(in);
  size_t in_left = length;
  for (;;) {
    char* out_ptr = out->data() + out->used();
    size_t out_left = out->room();
    size_t r = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
    int err = errno;
    out->set_used(static_cast<size_t>(out_ptr - out->data()));
    if (r != static_cast<size_t>(-1)) return Step::CONVERTED;
    if (err != E2BIG) {
      out->set_used(start);
      return Step::REFUSED;
    }
    if (!out->grow(out->room() + 1)) return Step::NO_MEMORY;
  }
}

uint16_t unit_at(const char* bytes, size_t offset) {
  uint16_t unit;
  memcpy(&unit, bytes + offset, sizeof unit);
  return unit;
}

// Bytes of the EUC-JP character that starts with first.
size_t legacy_char_length(unsigned char first) {
  if (first == 0x8F) return 3;
  if (first == 0x8E || first >= 0xA0) return 2;
  return 1;
}

// True when the converter's UTF-16 output holds its substitution character.
bool shows_substitution16(const char* bytes, size_t length) {
  size_t count = length / 2;
  for (size_t i = 0; i < count;) {
    uint16_t unit = unit_at(bytes, 2 * i);
    if (unit == SUBSTITUTE16) return true;
    i += unit >= 0xD800 && unit <= 0xDFFE ? 2 : 1;
  }
  return false;
}

// True when a legacy character in the converter's output starts with '?'.
bool shows_substitution_legacy(const char* bytes, size_t length) {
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

// Bytes of the UTF-16 character that starts with first, or 0 for a unit
// that starts none.
size_t utf16_char_bytes(uint16_t first) {
  if (first >= 0xD800 && first <= 0xDBFF) return 4;
  if ((first >= 0xDC00 && first <= 0xDFFF) || first >= 0xFFFE) return 0;
  return 2;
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
  size_t terminator_size;
  size_t room_per_item;  // result bytes allocated for each input item
};

// Opens the direction's converter, converts length bytes of in whole and,
// when that fails or shows a substitution, again by second_pass; the
// terminated result, or null on failure. items counts the input's
// items (bytes or UTF-16 units) for the first allocation.
template <typename SecondPass>
char* convert_text(const Frame& frame, const char* in, size_t length, size_t items,
                   bool (*shows_substitution)(const char*, size_t), SecondPass second_pass) {
  iconv_t cd;
  if (!open_converter(frame.converter, frame.tocode, frame.fromcode, &cd)) return nullptr;
  Result result(frame.terminator_size);
  if (!result.allocate(items, frame.room_per_item)) return nullptr;
  Step step = convert(cd, in, length, &result);
  if (step == Step::NO_MEMORY) return nullptr;
  if (step == Step::REFUSED || shows_substitution(result.data(), result.used())) {
    result.set_used(0);
    if (!second_pass(cd, &result)) return nullptr;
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

}  // namespace

int legacy_to_utf16(const char* src, uint16_t** out, const char* replacement, int* replaced) {
  if (out) *out = nullptr;
  if (replaced) *replaced = 0;
  if (!src) return 0;
  size_t length = strlen(src);
  auto by_char = [&](iconv_t cd, Result* result) {
    return legacy_to_utf16_by_char(cd, src, length, replacement, replaced, result);
  };
  // Two units a byte, as in the worst case of UTF-8 to UTF-16.
  Frame frame = {&legacy_to_utf16_converter, UTF16_CHARSET, internal_charset, sizeof(uint16_t),
                 2 * sizeof(uint16_t)};
  return hand_over(convert_text(frame, src, length, length, shows_substitution16, by_char), out);
}

int utf16_to_legacy(const uint16_t* src, char** out, const char* replacement, int* replaced) {
  if (out) *out = nullptr;
  if (replaced) *replaced = 0;
  if (!src) return 0;
  size_t units = static_cast<size_t>(utf16_length(src));
  auto by_unit = [&](iconv_t cd, Result* result) {
    return utf16_to_legacy_by_unit(cd, src, units, replacement, replaced, result);
  };
  Frame frame = {&utf16_to_legacy_converter, internal_charset, UTF16_CHARSET, 1, 3};
  return hand_over(convert_text(frame, reinterpret_cast<const char*>(src), units * sizeof(uint16_t),
                                units, shows_substitution_legacy, by_unit),
                   out);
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
