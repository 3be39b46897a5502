// The one shape every request handler follows: decode the request within
// the bytes received, register the caller and sweep the registry, do the
// work, send exactly one reply on client_fd (reply.h). Decoding goes
// through a ByteReader over the received bytes, so no field is read from
// beyond them.
#pragma once

#include <cstdint>

#include "base/byte_reader.h"
#include "vimu/result.h"

// The bytes of one received request.
struct Request {
  const unsigned char* bytes;
  int length;
};

using RequestHandler = ResultCode (*)(const Request& request);

// A reader over the whole request.
inline ByteReader request_reader(const Request& request) {
  return ByteReader(request.bytes, request.length > 0 ? static_cast<size_t>(request.length) : 0);
}
// Takes the frame head (the code byte and the caller's pid); the reader
// then stands at the request's own fields. False when the head is cut.
bool request_head(ByteReader* fields, int32_t* pid);

// What opens an add, delete or prepare request: the caller's pid and the
// user name.
struct NameRequest {
  int32_t pid = 0;
  const char* name = nullptr;
  int length = 0;   // of the name, without its NUL; 0 for an empty name
  ByteReader rest;  // the fields after the name's NUL
};
// Decodes the opening of a name request into *out; false when it is
// malformed (no pid, or a name without its NUL: nothing to reply to).
bool decode_name_request(const Request& request, NameRequest* out);
