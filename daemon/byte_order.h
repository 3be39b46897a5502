// Big-endian 32-bit values, the byte order of the database files and of the
// pid list (requests and replies are little-endian: see vimu/protocol.h).
#pragma once

#include <cstdint>

// The value of the 4 bytes at bytes, most significant first.
inline uint32_t be32_get(const unsigned char* bytes) {
  return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
         static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

// Stores value in the 4 bytes at bytes, most significant first.
inline void be32_put(uint32_t value, unsigned char* bytes) {
  bytes[0] = static_cast<unsigned char>(value >> 24);
  bytes[1] = static_cast<unsigned char>(value >> 16);
  bytes[2] = static_cast<unsigned char>(value >> 8);
  bytes[3] = static_cast<unsigned char>(value);
}
