#include "tools/frames.h"

#include <cstring>

int frame_name_request(int code, int32_t pid, const char* name, unsigned char* out) {
  if (name == nullptr) return 0;
  size_t length = strnlen(name, TOOL_NAME_MAX + 1);
  if (length == 0 || length > TOOL_NAME_MAX) return 0;
  // The daemon gives every new user its default directory; the string
  // only comes back when the request fails early.
  return encode_name_request(code, pid, name, code == REQ_ADD_USER ? "" : nullptr, out);
}
