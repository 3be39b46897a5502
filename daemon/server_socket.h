// The daemon's listening socket on SOCKET_PATH, open from start-up to
// shutdown.
#pragma once

#include "vimu/result.h"

extern int listen_fd;  // listening socket, or -1

// listen_fd = sock_listen(SOCKET_PATH), not blocking in accept: MNG_OK or
// MNG_ERR_LISTEN (nothing left listening).
ResultCode server_listen();
// Closes listen_fd once and removes SOCKET_PATH; MNG_OK.
ResultCode server_unlisten();
