// The one shape every request handler follows: decode the request within
// the bytes received (client/wire.h), register the caller and sweep the
// registry, do the work, and return the one reply (reply.h). The loop that
// owns the request's connection sends that reply on it; a handler never
// touches the connection.
#pragma once

#include <cstdint>
#include <optional>

#include "client/wire.h"
#include "vimu/result.h"

// The bytes of one received request.
struct Request {
  const unsigned char* bytes;
  int length;
};

// What a handler gives back: the request's result, which the loop does not
// judge, and the one reply to send, none for a request it cannot decode.
struct Outcome {
  ResultCode result;
  std::optional<ReplyFrame> reply;
  // The caller whose registry sweep is due once more after the reply.
  std::optional<int32_t> sweep_after_reply;
};

using RequestHandler = Outcome (*)(const Request& request);
