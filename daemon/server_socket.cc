#include "daemon/server_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "base/paths.h"
#include "base/socket.h"

int listen_fd = -1;

ResultCode server_listen() {
  listen_fd = sock_listen(SOCKET_PATH);
  if (listen_fd == -1) return MNG_ERR_LISTEN;
  // The request loop waits with poll and never in accept.
  int flags = fcntl(listen_fd, F_GETFL);
  if (flags < 0 || fcntl(listen_fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    int error = errno;
    server_unlisten();
    errno = error;
    return MNG_ERR_LISTEN;
  }
  return MNG_OK;
}

ResultCode server_unlisten() {
  if (listen_fd != -1) {
    sock_close(listen_fd);
    listen_fd = -1;
  }
  unlink(SOCKET_PATH);
  return MNG_OK;
}
