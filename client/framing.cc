#include "base/byte_order.h"
#include "vimu/protocol.h"

ResultCode get_le32(const unsigned char* bytes, int32_t* value) {
  if (bytes == nullptr || value == nullptr) return MNG_ERR_PARAM;
  *value = static_cast<int32_t>(le32_get(bytes));
  return MNG_OK;
}

ResultCode put_le32(int32_t value, unsigned char* bytes) {
  if (bytes == nullptr) return MNG_ERR_PARAM;
  le32_put(static_cast<uint32_t>(value), bytes);
  return MNG_OK;
}
