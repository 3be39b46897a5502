// The daemon's process-wide state and fixed paths. The daemon has one
// thread; nothing here is locked.
#pragma once

#include <sys/types.h>

#include "vimu/result.h"

inline constexpr int PATH_BUFFER_SIZE = 4096;  // every path buffer

inline constexpr const char RUN_DIR[] = "/var/run/vimuserver";
inline constexpr const char SOCKET_PATH[] = "/var/run/vimuserver/vimuusermanagedaemon";
inline constexpr const char START_LOCK_PATH[] = "/var/run/vimuserver/pvimumngdaemonx.dat";
inline constexpr const char RUN_LOCK_PATH[] = "/var/run/vimuserver/cvimumngdaemonx.dat";
inline constexpr const char LIB_SERVER_DIR[] = "/opt/vimuzo/lib/server/";

struct Owner {
  uid_t uid;
  gid_t gid;
};

extern int client_fd;                          // connection being served, or -1
extern int listen_fd;                          // listening socket, or -1
extern char lib_server_dir[PATH_BUFFER_SIZE];  // empty until start-up sets it
extern Owner default_owner;                    // "nobody", or -1/-1

// listen_fd = sock_listen(SOCKET_PATH): MNG_OK or MNG_ERR_LISTEN.
ResultCode server_listen();
// Closes listen_fd once and removes SOCKET_PATH; MNG_OK.
ResultCode server_unlisten();
