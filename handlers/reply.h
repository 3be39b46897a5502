// The reply of a request: one frame built in a MSG_MAX buffer and sent on
// client_fd, the connection being served (set by the request loop).
#pragma once

#include <cstdint>

#include "vimu/protocol.h"

extern int client_fd;  // connection being served, or -1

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
