#include "tools/frames.h"

#include <cstring>
#include <initializer_list>

namespace {

constexpr int HEADER_SIZE = 5;  // code and pid

void put_header(int code, int32_t pid, unsigned char* out) {
  out[0] = static_cast<unsigned char>(code);
  put_le32(pid, out + 1);
}

}  // namespace

int frame_pid_request(int code, int32_t pid, unsigned char* out) {
  put_header(code, pid, out);
  return HEADER_SIZE;
}

int frame_name_request(int code, int32_t pid, const char* name, unsigned char* out) {
  if (name == nullptr) return 0;
  size_t length = strnlen(name, TOOL_NAME_MAX + 1);
  if (length == 0 || length > TOOL_NAME_MAX) return 0;
  put_header(code, pid, out);
  memcpy(out + HEADER_SIZE, name, length + 1);
  int total = HEADER_SIZE + static_cast<int>(length) + 1;
  // The daemon gives every new user its default directory; the string
  // only comes back when the request fails early.
  if (code == REQ_ADD_USER) out[total++] = '\0';
  return total;
}

int frame_status_request(int32_t pid, int32_t process, int32_t name, int32_t byte,
                         int32_t expected_pid, unsigned char* out) {
  put_header(REQ_GET_STATUS, pid, out);
  int length = HEADER_SIZE;
  for (int32_t v : {process, name, byte, expected_pid}) {
    put_le32(v, out + length);
    length += 4;
  }
  return length;
}

const char* reply_string(const unsigned char* reply, int size, int offset) {
  if (reply == nullptr || offset < 0 || offset >= size) return nullptr;
  const void* end = memchr(reply + offset, '\0', static_cast<size_t>(size - offset));
  return end == nullptr ? nullptr : reinterpret_cast<const char*>(reply + offset);
}
