#include "daemon/loop.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/socket.h"
#include "daemon/dispatch.h"
#include "daemon/server_socket.h"
#include "handlers/reply.h"

namespace {

// A peer that connects and then stays silent is dropped after this long, so
// it cannot keep the daemon from serving the others.
constexpr int REQUEST_WAIT_MS = 3000;

enum class Served { NEXT, STOP };

// Receives one request on client_fd: at once when its bytes are there, as
// they nearly always are by the time the connection is accepted, else after
// a bounded wait for them.
ssize_t receive_request(unsigned char* buffer, size_t size) {
  ssize_t received;
  do {
    received = recv(client_fd, buffer, size, MSG_DONTWAIT);
  } while (received < 0 && errno == EINTR);
  if (received >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return received;

  pollfd p{client_fd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&p, 1, REQUEST_WAIT_MS);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return -1;
  do {
    received = recv(client_fd, buffer, size, 0);
  } while (received < 0 && errno == EINTR);
  return received;
}

// Receives one request and runs its handler.
Served serve_connection() {
  unsigned char buffer[MSG_MAX];
  ssize_t received = receive_request(buffer, sizeof buffer);
  if (received <= 0) return Served::NEXT;

  int code = static_cast<signed char>(buffer[0]);
  if (code == REQ_STOP) return Served::STOP;
  if (RequestHandler handler = dispatch_handler(code)) {
    handler(Request{buffer, static_cast<int>(received)});
  }
  return Served::NEXT;
}

}  // namespace

void request_loop() {
  // The listening socket blocks: accept itself is the wait, one call per
  // connection whether or not one is already waiting.
  for (;;) {
    client_fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client_fd < 0) {
      client_fd = -1;
      continue;
    }
    Served served = serve_connection();
    sock_close(client_fd);
    client_fd = -1;
    if (served == Served::STOP) return;
  }
}
