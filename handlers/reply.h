// The reply of a request: one frame (client/wire.h) sent on client_fd, the
// connection being served (set by the request loop).
#pragma once

#include "client/wire.h"

extern int client_fd;  // connection being served, or -1

// Sends reply on client_fd with sock_send.
ResultCode send_reply(const ReplyFrame& reply);
