// The limit the daemon's figures are measured against: the plainest
// AF_UNIX server that answers the same requests. One thread; per
// connection: a blocking accept, one receive of up to MSG_MAX bytes, one
// send of a reply of the same size (the request with its code plus 64 and
// the result MNG_OK), close; no wait before the accept. A request with the
// stop code ends it, as does SIGTERM.
//
//   vimu_bare_server SOCKET_PATH
#include <errno.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/unique_fd.h"
#include "vimu/protocol.h"

namespace {

constexpr int LISTEN_BACKLOG = 5;  // as the daemon's

int listen_at(const char* path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  size_t n = strlen(path);
  if (n >= sizeof addr.sun_path) return -1;
  memcpy(addr.sun_path, path, n);
  unlink(path);
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || bind(fd.get(), reinterpret_cast<sockaddr*>(&addr),
                  static_cast<socklen_t>(sizeof addr.sun_family + n)) != 0 ||
      listen(fd.get(), LISTEN_BACKLOG) != 0) {
    return -1;
  }
  return fd.release();
}

// Serves one connection; false when it asked to stop.
bool serve(int client) {
  unsigned char buffer[MSG_MAX];
  ssize_t n;
  do {
    n = recv(client, buffer, sizeof buffer, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return true;
  if (buffer[0] == REQ_STOP) return false;
  buffer[0] = static_cast<unsigned char>(buffer[0] + REPLY_CODE_OFFSET);
  if (n >= 5) put_le32(MNG_OK, buffer + 1);
  (void)send(client, buffer, static_cast<size_t>(n), MSG_NOSIGNAL);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: vimu_bare_server SOCKET_PATH\n");
    return 2;
  }
  UniqueFd listener(listen_at(argv[1]));
  if (!listener) {
    fprintf(stderr, "vimu_bare_server: cannot listen at %s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  for (;;) {
    UniqueFd client(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) continue;
    if (!serve(client.get())) break;
  }
  unlink(argv[1]);
  return 0;
}
