#include "daemon/server_socket.h"

#include <unistd.h>

#include "base/paths.h"
#include "base/socket.h"

int listen_fd = -1;

ResultCode server_listen() {
  listen_fd = sock_listen(SOCKET_PATH);
  return listen_fd == -1 ? MNG_ERR_LISTEN : MNG_OK;
}

ResultCode server_unlisten() {
  if (listen_fd != -1) {
    sock_close(listen_fd);
    listen_fd = -1;
  }
  unlink(SOCKET_PATH);
  return MNG_OK;
}
