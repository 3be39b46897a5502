// The one shape every request handler follows: decode the request within
// the bytes received, register the caller and sweep the registry, do the
// work, send exactly one reply on client_fd. The helpers here bound every
// read to the received bytes and every write to MSG_MAX.
#pragma once

#include <cstdint>

#include "vimu/protocol.h"

// The bytes of one received request.
struct Request {
  const unsigned char* bytes;
  int length;
};

using RequestHandler = ResultCode (*)(const Request& request);

// The caller's pid from bytes 1 to 4; false when fewer than 5 bytes came.
bool request_pid(const Request& request, int32_t* pid);
// The 32-bit integer at offset; false when it lies beyond the bytes received.
bool request_int(const Request& request, int offset, int32_t* value);
// The NUL-terminated string at offset; null when offset lies beyond the
// bytes received or no NUL ends it inside them. *length (optional) gets its
// length.
const char* request_string(const Request& request, int offset, int* length);

// The pid and the user name at byte 5 of an add, delete or prepare
// request; false when the request is malformed (nothing to reply to).
bool request_pid_and_name(const Request& request, int32_t* pid, const char** name, int* length);

// Registers pid (proc_find with create) and sweeps the registry for it;
// returns the registration status (MNG_OK or MNG_ERR_NOMEM).
ResultCode register_and_sweep(int32_t pid);
// As register_and_sweep while result is MNG_OK; otherwise only sweeps and
// keeps result.
ResultCode register_if_ok(ResultCode result, int32_t pid);

// Builds one reply frame in a MSG_MAX buffer. Appends that would not fit
// fail and leave the frame unchanged.
class ReplyBuilder {
 public:
  explicit ReplyBuilder(int request_code);
  void set_result(ResultCode result);
  bool add_int(int32_t value);
  bool add_string(const char* s);
  // Adds the echoed user name and a second string. A name too long to
  // leave room for the second string is sent empty, so that the reply
  // always holds both strings.
  bool add_name_and_string(const char* name, const char* second);
  // Bytes a string of length n would take, to test before adding.
  bool fits(int n) const { return length_ + n + 1 <= MSG_MAX; }
  int length() const { return length_; }
  const unsigned char* bytes() const { return buffer_; }
  // Sends the frame on client_fd with sock_send.
  ResultCode send() const;

 private:
  unsigned char buffer_[MSG_MAX];
  int length_;
};
