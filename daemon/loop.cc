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

// After an accept that failed for want of descriptors or memory, the
// loop pauses before it tries again: the connection stays in the backlog,
// so an at-once retry would fail again at once and spin. The pause
// doubles up to a bound while the failure lasts.
constexpr int BACKOFF_FIRST_MS = 1;
constexpr int BACKOFF_MAX_MS = 64;

enum class Served { NEXT, STOP };

// True for the accept failures that concern one connection or one call
// only, after which the next accept may succeed at once.
bool passes_at_once(int error) {
  switch (error) {
    case EINTR:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
      return true;
    default:
      return false;
  }
}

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
  int backoff_ms = BACKOFF_FIRST_MS;
  for (;;) {
    client_fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client_fd < 0) {
      int error = errno;
      client_fd = -1;
      // Out of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM),
      // or anything unforeseen: wait a moment for it to pass.
      if (!passes_at_once(error)) {
        (void)poll(nullptr, 0, backoff_ms);
        backoff_ms = backoff_ms * 2 > BACKOFF_MAX_MS ? BACKOFF_MAX_MS : backoff_ms * 2;
      }
      continue;
    }
    backoff_ms = BACKOFF_FIRST_MS;
    Served served = serve_connection();
    sock_close(client_fd);
    client_fd = -1;
    if (served == Served::STOP) return;
  }
}
