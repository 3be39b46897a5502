// AF_UNIX stream socket primitives shared by the daemon and the client
// library layer. No state of their own.
#pragma once

#include "vimu/result.h"

// Replaces any file at path with a socket listening there (backlog 5, mode
// 0700); the descriptor, or -1 with errno saying why and nothing left at
// path.
int sock_listen(const char* path);
// Closes fd unless it is -1; removes the file at path when path is given.
void sock_unlisten(int fd, const char* path);
// A socket connected to path, or -1 with errno left from the connect.
int sock_connect(const char* path);
// As sock_connect, waiting at most timeout_ms (0: no limit) for room in the
// listener's backlog, so that a peer that has stopped accepting cannot
// hold the caller.
int sock_connect_within(const char* path, int timeout_ms);
// Waits up to 100 ms for fd to become writable, then one send of all
// length bytes: MNG_OK, MNG_ERR_RANGE (bad arguments) or MNG_ERR_IO. Never
// raises SIGPIPE.
ResultCode sock_send(int fd, const void* data, int length);
// Closes fd unless it is -1.
void sock_close(int fd);
