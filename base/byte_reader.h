// A bounded, consuming reader over (bytes, length): each call either takes
// what it asks for from inside the bytes and moves on, or fails and leaves
// the reader where it was. Requests, the journal and the pid list are all
// decoded through it, so no decoder computes an offset of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/byte_order.h"

class ByteReader {
 public:
  ByteReader() = default;
  ByteReader(const void* bytes, size_t length)
      : bytes_(static_cast<const unsigned char*>(bytes)), length_(length) {}

  size_t offset() const { return at_; }
  size_t left() const { return length_ - at_; }

  // Passes over n bytes; false when fewer are left.
  bool skip(size_t n) {
    if (left() < n) return false;
    at_ += n;
    return true;
  }
  // Points *out at the next n bytes and takes them; false when fewer are left.
  bool take(size_t n, const unsigned char** out) {
    if (left() < n) return false;
    *out = bytes_ + at_;
    at_ += n;
    return true;
  }
  // The next 4 bytes, least significant first.
  bool le32(int32_t* value) {
    const unsigned char* b = nullptr;
    if (!take(4, &b)) return false;
    *value = static_cast<int32_t>(le32_get(b));
    return true;
  }
  // The next 4 bytes, most significant first.
  bool be32(uint32_t* value) {
    const unsigned char* b = nullptr;
    if (!take(4, &b)) return false;
    *value = be32_get(b);
    return true;
  }
  // A string ended by a NUL inside the bytes left; takes it with its NUL.
  // *length (optional) gets its length.
  bool string(const char** out, size_t* length = nullptr) {
    const void* nul = memchr(bytes_ + at_, '\0', left());
    if (nul == nullptr) return false;
    size_t n = static_cast<size_t>(static_cast<const unsigned char*>(nul) - (bytes_ + at_));
    *out = reinterpret_cast<const char*>(bytes_ + at_);
    if (length != nullptr) *length = n;
    at_ += n + 1;
    return true;
  }

 private:
  const unsigned char* bytes_ = nullptr;
  size_t length_ = 0;
  size_t at_ = 0;
};
