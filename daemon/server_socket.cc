/*
 * Keeps the listening descriptor in one variable, -1 while nothing listens.
 */
#include "daemon/server_socket.h"

#include <unistd.h>

#include "base/paths.h"
#include "base/socket.h"

namespace {

int listening = -1;

}  // namespace

ResultCode server_listen() {
  listening = sock_listen(SOCKET_PATH);
  return listening == -1 ? MNG_ERR_LISTEN : MNG_OK;
}

int server_socket_fd() { return listening; }

ResultCode server_unlisten() {
  if (listening != -1) {
    sock_close(listening);
    listening = -1;
  }
  // Runs even with nothing listening; a path already gone is no error here.
  unlink(SOCKET_PATH);
  return MNG_OK;
}
