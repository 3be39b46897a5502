#include "daemon/loop.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <vector>

#include "base/unique_fd.h"
#include "daemon/dispatch.h"
#include "daemon/waiting.h"
#include "handlers/reply.h"

namespace {

// After an accept that failed for want of descriptors or memory, the
// loop pauses before it tries again: the connection stays in the backlog,
// so an at-once retry would fail again at once and spin. The pause
// doubles up to a bound while the failure lasts.
constexpr int BACKOFF_FIRST_MS = 1;
constexpr int BACKOFF_MAX_MS = 64;

enum class Served { NEXT, STOP };
enum class Received { REQUEST, NOT_YET, GONE };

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

bool nothing_there(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// The bytes of one request, as one receive of what has come.
struct RequestBytes {
  unsigned char bytes[MSG_MAX];
  int length = 0;
};

// Takes what has come on fd, without waiting: the request, nothing yet,
// or a peer that has gone (or failed) before it sent any.
Received receive_request(int fd, RequestBytes* into) {
  ssize_t received;
  do {
    received = recv(fd, into->bytes, sizeof into->bytes, MSG_DONTWAIT);
  } while (received < 0 && errno == EINTR);
  if (received > 0) {
    into->length = static_cast<int>(received);
    return Received::REQUEST;
  }
  return received < 0 && nothing_there(errno) ? Received::NOT_YET : Received::GONE;
}

// Runs the handler of the request received on connection and sends its
// reply there; the connection closes when it returns.
Served serve(UniqueFd connection, const RequestBytes& request) {
  int code = static_cast<signed char>(request.bytes[0]);
  if (code == REQ_STOP) return Served::STOP;
  if (RequestHandler handler = dispatch_handler(code)) {
    Outcome outcome = handler(Request{request.bytes, request.length});
    (void)send_reply(connection.get(), outcome);
  }
  return Served::NEXT;
}

class Loop {
 public:
  explicit Loop(int listen_fd) : listen_fd_(listen_fd) {}

  void run() {
    for (;;) {
      Served served = waiting_.empty() ? accept_and_serve() : wait_and_serve();
      if (served == Served::STOP) return;
    }
  }

 private:
  // While no peer waits, the blocking accept itself is the wait: one call
  // per connection, whether or not one is already in the backlog.
  Served accept_and_serve() {
    int64_t pause = accept_again_at_ms_ - monotonic_ms();
    if (pause > 0) {
      (void)poll(nullptr, 0, static_cast<int>(pause));
      return Served::NEXT;
    }
    UniqueFd connection;
    return accept_one(&connection) ? take(std::move(connection)) : Served::NEXT;
  }

  // Accepts one connection into *connection; false when the accept failed,
  // after a pause set for a failure that does not pass at once.
  bool accept_one(UniqueFd* connection) {
    connection->reset(accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (*connection) {
      backoff_ms_ = BACKOFF_FIRST_MS;
      return true;
    }
    int error = errno;
    if (passes_at_once(error)) return false;
    // Out of descriptors: a waiting peer gives its own up, oldest first.
    if ((error == EMFILE || error == ENFILE) && waiting_.close_oldest()) return false;
    // Out of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM), or
    // anything unforeseen: wait a moment for it to pass.
    accept_again_at_ms_ = monotonic_ms() + backoff_ms_;
    backoff_ms_ = std::min(backoff_ms_ * 2, BACKOFF_MAX_MS);
    return false;
  }

  // A new connection: served at once when its bytes are there, as they
  // nearly always are by the time it is accepted; else it waits.
  Served take(UniqueFd connection) {
    switch (receive_request(connection.get(), &buffer_)) {
      case Received::REQUEST:
        return serve(std::move(connection), buffer_);
      case Received::NOT_YET:
        waiting_.add(std::move(connection), monotonic_ms());
        return Served::NEXT;
      case Received::GONE:
        return Served::NEXT;
    }
    return Served::NEXT;
  }

  // While peers wait: one poll for them and for the listening socket
  // (unless accepting is paused), then the peers whose bytes came, oldest
  // first, then the new connection; last, those past their deadline close.
  // A connection that poll finds in the backlog stays there until it is
  // accepted, so the blocking accept returns at once.
  Served wait_and_serve() {
    int64_t now = monotonic_ms();
    int64_t pause = accept_again_at_ms_ - now;
    int timeout = waiting_.wait_ms(now);
    if (pause > 0) timeout = std::min(timeout, static_cast<int>(pause));
    set_.clear();
    set_.push_back(pollfd{pause > 0 ? -1 : listen_fd_, POLLIN, 0});
    waiting_.poll_entries(&set_);
    if (poll(set_.data(), set_.size(), timeout) < 0) {
      // Short of memory, or of room under the limit on open files for the
      // set: the oldest peer goes.
      if (errno != EINTR) waiting_.close_oldest();
      return Served::NEXT;
    }
    waiting_.mark_ready(set_, 1);
    while (std::optional<WaitingPeer> peer = waiting_.take_ready()) {
      switch (receive_request(peer->fd.get(), &buffer_)) {
        case Received::REQUEST:
          if (serve(std::move(peer->fd), buffer_) == Served::STOP) return Served::STOP;
          break;
        case Received::NOT_YET:
          waiting_.put_back(std::move(*peer));
          break;
        case Received::GONE:
          break;
      }
    }
    if (set_[0].revents != 0) {
      UniqueFd connection;
      if (accept_one(&connection) && take(std::move(connection)) == Served::STOP) return Served::STOP;
    }
    waiting_.close_expired(monotonic_ms());
    return Served::NEXT;
  }

  int listen_fd_;
  WaitingPeers waiting_;
  std::vector<pollfd> set_;
  RequestBytes buffer_;
  int backoff_ms_ = BACKOFF_FIRST_MS;
  int64_t accept_again_at_ms_ = 0;
};

}  // namespace

void request_loop(int listen_fd) { Loop(listen_fd).run(); }
