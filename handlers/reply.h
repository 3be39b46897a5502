// The reply of a request: one frame (client/wire.h), handed back to the
// loop in an Outcome (request.h) and sent by it on the request's own
// connection.
#pragma once

#include "handlers/request.h"

// A request answered with reply, its result being result.
Outcome answered(ResultCode result, const ReplyFrame& reply);
// A request that gets no reply, for reason (a request that cannot be decoded).
Outcome unanswered(ResultCode reason);
// Sends outcome's reply, if it has one, on fd with sock_send (MNG_OK when
// none is due), then sweeps the registry if the outcome asks for it.
ResultCode send_reply(int fd, const Outcome& outcome);
