// The daemon's listening socket on SOCKET_PATH, open from start-up to
// shutdown. Its descriptor belongs to this module; the request loop is
// handed it (server_socket_fd).
#pragma once

#include "vimu/result.h"

// Listens at SOCKET_PATH (sock_listen), the socket blocking in accept:
// MNG_OK or MNG_ERR_LISTEN (nothing left listening).
ResultCode server_listen();
// The listening socket, or -1 before server_listen and after
// server_unlisten.
int server_socket_fd();
// Closes the listening socket once and removes SOCKET_PATH; MNG_OK.
ResultCode server_unlisten();
