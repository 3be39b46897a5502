// The one shape every request handler follows: decode the request within
// the bytes received (client/wire.h), register the caller and sweep the
// registry, do the work, send exactly one reply on client_fd (reply.h).
#pragma once

#include "client/wire.h"
#include "vimu/result.h"

// The bytes of one received request.
struct Request {
  const unsigned char* bytes;
  int length;
};

using RequestHandler = ResultCode (*)(const Request& request);
