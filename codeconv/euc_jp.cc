// EUC-JP fast paths: ASCII runs copied, two-byte characters through
// caches of the converter's own answers, the rest through the converter
// one character at a time.
//
// Why the result is the general path's: the general path gives the
// whole-string conversion unless that fails or its scan finds a sign of
// substitution, and then the conversion of each character alone (or the
// replacement). For a charset that codes each character by itself, the
// whole-string conversion is the characters' conversions one after the
// other, so the two agree whenever every character converts alone without
// a sign of substitution and the scan, walking the result, meets each
// character's output at its start. That is what is checked here: a cached
// unit is never a surrogate or 0xFFFD, a cached code is two bytes that the
// scan steps over whole, and a character through the converter must give
// output of the same kinds. Anything else goes back to the general path,
// which then decides exactly as it always did.
#include "codeconv/euc_jp.h"

#include <strings.h>

#include <cstring>

#include "codeconv/ascii_run.h"

namespace {

// Cache entries: not yet asked, or no form the cache can hold (the
// character then goes through the converter each time).
constexpr uint16_t UNKNOWN = 0;
constexpr uint16_t NO_FORM = 0xFFFF;

// The caches: a unit for each two bytes (first byte high), a code (its
// two bytes in memory order) for each unit.
uint16_t unit_of_code[0x10000];
uint16_t code_of_unit[0x10000];

// True for a cache entry that holds a form: neither UNKNOWN nor NO_FORM.
inline bool holds_form(uint16_t entry) { return static_cast<uint16_t>(entry - 1) < NO_FORM - 1; }

// Converts n bytes at in alone into room bytes at out: the bytes written,
// or SIZE_MAX when the converter refuses them or needs more room.
size_t convert_alone(iconv_t cd, const void* in, size_t n, void* out, size_t room) {
  char* in_ptr = const_cast<char*>(static_cast<const char*>(in));
  char* out_ptr = static_cast<char*>(out);
  size_t out_left = room;
  if (iconv(cd, &in_ptr, &n, &out_ptr, &out_left) == static_cast<size_t>(-1) || n != 0) {
    return SIZE_MAX;
  }
  return room - out_left;
}

// Whether the general path's scan reads these units as they are: no
// 0xFFFD, and no surrogate, after which the scan skips a unit.
bool units_scan_plainly(const char* bytes, size_t length) {
  for (size_t i = 0; i + 1 < length; i += 2) {
    uint16_t unit = unit_at(bytes, i);
    if (unit == 0xFFFD || (unit >= 0xD800 && unit <= 0xDFFF)) return false;
  }
  return true;
}

// Whether the general path's scan, stepping over EUC-JP characters, ends
// exactly at the end of these bytes without meeting '?' at a start.
bool bytes_scan_plainly(const char* bytes, size_t length) {
  size_t i = 0;
  while (i < length) {
    unsigned char b = static_cast<unsigned char>(bytes[i]);
    if (b == '?') return false;
    i += legacy_char_length(b);
  }
  return i == length;
}

// The cached unit of the two bytes at p, asking the converter the first
// time: a form only where they make one character of two bytes.
uint16_t unit_for(iconv_t cd, const unsigned char* p, uint16_t* entry) {
  uint16_t unit = *entry;
  if (unit != UNKNOWN) return unit;
  uint16_t units[2];
  unit = NO_FORM;
  if (legacy_char_length(p[0]) == 2 &&
      convert_alone(cd, p, 2, units, sizeof units) == sizeof(uint16_t) &&
      units_scan_plainly(reinterpret_cast<const char*>(units), sizeof(uint16_t)) &&
      units[0] != UNKNOWN && units[0] < 0xFFFE) {
    unit = units[0];
  }
  *entry = unit;
  return unit;
}

// The cached two-byte code of unit, its bytes in memory order, asking the
// converter the first time.
uint16_t code_for(iconv_t cd, uint16_t unit) {
  uint16_t code = code_of_unit[unit];
  if (code != UNKNOWN) return code;
  unsigned char bytes[4];
  code = NO_FORM;
  bool surrogate = unit >= 0xD800 && unit <= 0xDFFF;
  if (!surrogate && convert_alone(cd, &unit, sizeof unit, bytes, sizeof bytes) == 2 &&
      legacy_char_length(bytes[0]) == 2) {
    memcpy(&code, bytes, sizeof code);
  }
  code_of_unit[unit] = code;
  return code;
}

// Whether cd gives the 127 ASCII characters, from units or bytes of type
// From, as themselves in type To.
template <typename From, typename To>
bool passes_ascii(iconv_t cd) {
  From in[127];
  To expected[127];
  for (int i = 0; i < 127; ++i) {
    in[i] = static_cast<From>(i + 1);
    expected[i] = static_cast<To>(i + 1);
  }
  To out[127 + 1];
  return convert_alone(cd, in, sizeof in, out, sizeof out) == sizeof expected &&
         memcmp(out, expected, sizeof expected) == 0;
}

}  // namespace

bool is_euc_jp(const char* charset) {
  size_t n = strlen(charset);
  if (n >= 2 && strcmp(charset + n - 2, "//") == 0) n -= 2;
  return (n == 6 && strncasecmp(charset, "EUC-JP", n) == 0) ||
         (n == 5 && strncasecmp(charset, "EUCJP", n) == 0);
}

bool euc_jp_decoder_passes_ascii(iconv_t cd) { return passes_ascii<char, uint16_t>(cd); }

bool euc_jp_encoder_passes_ascii(iconv_t cd) { return passes_ascii<uint16_t, char>(cd); }

FastPath euc_jp_to_utf16(iconv_t cd, const char* src, size_t length, Result* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(src);
  const auto* const end = p + length;
  auto* o = reinterpret_cast<uint16_t*>(out->data() + out->used());
  while (p < end) {
    if (*p < 0x80) {
      copy_ascii(p, end, o);
      continue;
    }
    // Two-byte characters one after another, as Japanese text has them.
    while (end - p >= 2 && p[0] >= 0x80) {
      uint16_t* entry = &unit_of_code[p[0] << 8 | p[1]];
      uint16_t unit = *entry;
      if (!holds_form(unit)) {
        if (unit == NO_FORM) break;
        unit = unit_for(cd, p, entry);
        if (unit == NO_FORM) break;
      }
      *o++ = unit;
      p += 2;
    }
    if (p == end || *p < 0x80) continue;
    unsigned char b = *p;
    // One character through the converter; the general path decides on
    // anything it does not give plainly.
    out->set_used(static_cast<size_t>(reinterpret_cast<char*>(o) - out->data()));
    size_t k = legacy_char_length(b);
    if (k > static_cast<size_t>(end - p)) return FastPath::GENERAL;
    size_t before = out->used();
    Step step = convert(cd, reinterpret_cast<const char*>(p), k, out);
    if (step == Step::NO_MEMORY) return FastPath::NO_MEMORY;
    if (step == Step::REFUSED || !units_scan_plainly(out->data() + before, out->used() - before)) {
      return FastPath::GENERAL;
    }
    p += k;
    // The ASCII copy stores whole words: keep two units a byte of room.
    if (!out->grow(2 * sizeof(uint16_t) * static_cast<size_t>(end - p))) {
      return FastPath::NO_MEMORY;
    }
    o = reinterpret_cast<uint16_t*>(out->data() + out->used());
  }
  out->set_used(static_cast<size_t>(reinterpret_cast<char*>(o) - out->data()));
  return FastPath::DONE;
}

FastPath utf16_to_euc_jp(iconv_t cd, const uint16_t* src, size_t units, Result* out) {
  const uint16_t* p = src;
  const uint16_t* const end = src + units;
  char* o = out->data() + out->used();
  while (p < end) {
    if (*p < 0x80) {
      copy_ascii(p, end, o);
      continue;
    }
    // Units with a cached two-byte code, one after another.
    while (p < end && *p >= 0x80) {
      uint16_t code = code_of_unit[*p];
      if (!holds_form(code)) {
        if (code == NO_FORM) break;
        code = code_for(cd, *p);
        if (code == NO_FORM) break;
      }
      memcpy(o, &code, sizeof code);
      o += 2;
      ++p;
    }
    if (p == end || *p < 0x80) continue;
    uint16_t unit = *p;
    out->set_used(static_cast<size_t>(o - out->data()));
    size_t k = utf16_char_bytes(unit);
    if (k == 0 || k > sizeof(uint16_t) * static_cast<size_t>(end - p)) return FastPath::GENERAL;
    size_t before = out->used();
    Step step = convert(cd, reinterpret_cast<const char*>(p), k, out);
    if (step == Step::NO_MEMORY) return FastPath::NO_MEMORY;
    if (step == Step::REFUSED || !bytes_scan_plainly(out->data() + before, out->used() - before)) {
      return FastPath::GENERAL;
    }
    p += k / sizeof(uint16_t);
    // The ASCII copy stores whole words: keep three bytes a unit of room.
    if (!out->grow(3 * static_cast<size_t>(end - p))) return FastPath::NO_MEMORY;
    o = out->data() + out->used();
  }
  out->set_used(static_cast<size_t>(o - out->data()));
  return FastPath::DONE;
}
