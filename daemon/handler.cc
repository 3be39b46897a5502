/*
 * Reads fields out of a received request and builds the reply frame. The readers test an offset
 * against the received length before they touch the bytes there. A ReplyBuilder is a complete
 * five-byte frame from the start: set_result overwrites the result in place, the add methods
 * append behind it, and send passes on what has been built.
 */
#include "daemon/handler.h"

#include <cstring>

#include "daemon/socket.h"
#include "daemon/state.h"
#include "registry/proc.h"

bool request_pid(const Request& request, int32_t* pid) { return request_int(request, 1, pid); }

bool request_int(const Request& request, int offset, int32_t* value) {
  if (offset < 0 || request.length < offset + 4) return false;
  return get_le32(request.bytes + offset, value) == MNG_OK;
}

const char* request_string(const Request& request, int offset, int* length) {
  if (offset < 0 || offset >= request.length) return nullptr;
  const void* nul = memchr(request.bytes + offset, '\0', static_cast<size_t>(request.length - offset));
  if (nul == nullptr) return nullptr;
  if (length != nullptr) {
    *length = static_cast<int>(static_cast<const unsigned char*>(nul) - (request.bytes + offset));
  }
  return reinterpret_cast<const char*>(request.bytes + offset);
}

bool request_pid_and_name(const Request& request, int32_t* pid, const char** name, int* length) {
  // One code byte and four pid bytes come first.
  constexpr int NAME_OFFSET = 5;
  *name = request_string(request, NAME_OFFSET, length);
  return request_pid(request, pid) && *name != nullptr;
}

ResultCode register_and_sweep(int32_t pid) { return register_if_ok(MNG_OK, pid); }

ResultCode register_if_ok(ResultCode result, int32_t pid) {
  if (result == MNG_OK) {
    ResultCode status = MNG_OK;
    ProcessEntry* entry = proc_find(pid, 1, &status);
    if (entry == nullptr || status < 0) result = status;
  }
  // The sweep also runs after a failed registration, whose status is still what the caller gets.
  proc_sweep(pid, 0);
  return result;
}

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
  // The size_t comparison comes first so that a huge n is refused before the cast to int could
  // change it.
  if (n > static_cast<size_t>(MSG_MAX) || !fits(static_cast<int>(n))) return false;
  memcpy(buffer_ + length_, s, n + 1);
  length_ += static_cast<int>(n) + 1;
  return true;
}

bool ReplyBuilder::add_name_and_string(const char* name, const char* second) {
  if (name == nullptr) name = "";
  if (second == nullptr) second = "";
  // Counts the first NUL only, as fits adds the last: "bob" and "/home" need 3 + 1 + 5 = 9, and
  // fits tests for 10 bytes.
  size_t need = strlen(name) + 1 + strlen(second);
  if (need > static_cast<size_t>(MSG_MAX) || !fits(static_cast<int>(need))) name = "";
  return add_string(name) && add_string(second);
}

ResultCode ReplyBuilder::send() const { return sock_send(client_fd, buffer_, length_); }
