/*
 * Gives the daemon's shared globals their storage, each starting as unset.
 */
#include "daemon/state.h"

#include "daemon/socket.h"

int client_fd = -1;
int listen_fd = -1;
char lib_server_dir[PATH_BUFFER_SIZE] = "";
Owner default_owner = {static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
