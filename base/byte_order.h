// 32-bit integers coded byte by byte: little-endian on the wire (requests
// and replies), big-endian in the database files, the journal and the pid
// list. Never by casting structs, so neither alignment nor the host's byte
// order matters.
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

// The value of the 4 bytes at bytes, least significant first.
inline uint32_t le32_get(const unsigned char* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Stores value in the 4 bytes at bytes, least significant first.
inline void le32_put(uint32_t value, unsigned char* bytes) {
  bytes[0] = static_cast<unsigned char>(value);
  bytes[1] = static_cast<unsigned char>(value >> 8);
  bytes[2] = static_cast<unsigned char>(value >> 16);
  bytes[3] = static_cast<unsigned char>(value >> 24);
}
