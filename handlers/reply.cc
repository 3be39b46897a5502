#include "handlers/reply.h"

#include <cstring>

#include "base/socket.h"

int client_fd = -1;

ReplyBuilder::ReplyBuilder(int request_code) : buffer_{}, length_(5) {
  buffer_[0] = static_cast<unsigned char>(request_code + REPLY_CODE_OFFSET);
  put_le32(MNG_OK, buffer_ + 1);
}

void ReplyBuilder::set_result(ResultCode result) { put_le32(result, buffer_ + 1); }

bool ReplyBuilder::add_int(int32_t value) {
  if (length_ + 4 > MSG_MAX) return false;
  put_le32(value, buffer_ + length_);
  length_ += 4;
  return true;
}

bool ReplyBuilder::add_string(const char* s) {
  if (s == nullptr) s = "";
  size_t n = strlen(s);
  if (n > static_cast<size_t>(MSG_MAX) || !fits(static_cast<int>(n))) return false;
  memcpy(buffer_ + length_, s, n + 1);
  length_ += static_cast<int>(n) + 1;
  return true;
}

bool ReplyBuilder::add_name_and_string(const char* name, const char* second) {
  if (name == nullptr) name = "";
  if (second == nullptr) second = "";
  size_t need = strlen(name) + 1 + strlen(second);
  if (need > static_cast<size_t>(MSG_MAX) || !fits(static_cast<int>(need))) name = "";
  return add_string(name) && add_string(second);
}

ResultCode ReplyBuilder::send() const { return sock_send(client_fd, buffer_, length_); }
