// What both passes of the legacy conversions and the EUC-JP fast paths
// share: the growing result, one call of a converter onto its end, and the
// EUC-JP and UTF-16 rules for how many bytes a character takes. No state
// beyond the result each caller owns.
#pragma once

#include <iconv.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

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
Step convert(iconv_t cd, const char* in, size_t length, Result* out);

inline uint16_t unit_at(const char* bytes, size_t offset) {
  uint16_t unit;
  memcpy(&unit, bytes + offset, sizeof unit);
  return unit;
}

// Bytes of the EUC-JP character that starts with first.
inline size_t legacy_char_length(unsigned char first) {
  if (first == 0x8F) return 3;
  if (first == 0x8E || first >= 0xA0) return 2;
  return 1;
}

// Bytes of the UTF-16 character that starts with first, or 0 for a unit
// that starts none.
inline size_t utf16_char_bytes(uint16_t first) {
  if (first >= 0xD800 && first <= 0xDBFF) return 4;
  if ((first >= 0xDC00 && first <= 0xDFFF) || first >= 0xFFFE) return 0;
  return 2;
}
