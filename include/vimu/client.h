// The client side of the protocol: one request, one bounded wait, one reply.
#pragma once

#include "vimu/decl.h"
#include "vimu/result.h"

VIMU_BEGIN_DECLS

// Sends request to the daemon and receives the reply into reply (reply_size
// >= MSG_MAX). Returns the reply's result, or MNG_ERR_PARAM / MNG_ERR_RANGE
// (reply untouched), MNG_ERR_CONNECT, MNG_ERR_IO, MNG_ERR_TIMEOUT. Byte 0 of
// reply: the reply code on MNG_OK, 0 for another result or when nothing was
// sent, REPLY_FAILED when the request went out but no reply came back. The
// two leading arguments are ignored.
ResultCode client_request(int unused_a, int unused_b, const void* request, int request_length,
                          void* reply, int reply_size, int timeout_ms);

VIMU_END_DECLS
