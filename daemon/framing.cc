/*
 * Converts 32-bit integers to and from four bytes, least significant first, by shifts, so the
 * host's byte order does not matter.
 */
#include "vimu/protocol.h"

ResultCode get_le32(const unsigned char* bytes, int32_t* value) {
  if (bytes == nullptr || value == nullptr) return MNG_ERR_PARAM;
  // Widening to unsigned first keeps the shift by 24 out of an int's sign bit; FE FF FF FF gives
  // -2.
  uint32_t v = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
               static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  *value = static_cast<int32_t>(v);
  return MNG_OK;
}

ResultCode put_le32(int32_t value, unsigned char* bytes) {
  if (bytes == nullptr) return MNG_ERR_PARAM;
  uint32_t v = static_cast<uint32_t>(value);
  bytes[0] = static_cast<unsigned char>(v & 0xFF);
  bytes[1] = static_cast<unsigned char>((v >> 8) & 0xFF);
  bytes[2] = static_cast<unsigned char>((v >> 16) & 0xFF);
  bytes[3] = static_cast<unsigned char>((v >> 24) & 0xFF);
  return MNG_OK;
}
