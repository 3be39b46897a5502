#include "base/socket.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "base/unique_fd.h"

namespace {

constexpr int SEND_WAIT_MS = 100;
constexpr int LISTEN_BACKLOG = 5;

// Fills addr for path; its length for bind/connect, or 0 when it does not fit.
socklen_t make_address(const char* path, sockaddr_un* addr) {
  size_t n = strlen(path);
  if (n >= sizeof addr->sun_path) return 0;
  memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  memcpy(addr->sun_path, path, n);
  return static_cast<socklen_t>(sizeof addr->sun_family + n);
}

}  // namespace

int sock_listen(const char* path) {
  if (path == nullptr) return -1;
  sockaddr_un addr;
  socklen_t length = make_address(path, &addr);
  if (length == 0) return -1;
  unlink(path);
  mode_t previous = umask(077);
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd) {
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), length) != 0 ||
        listen(fd.get(), LISTEN_BACKLOG) != 0) {
      int error = errno;  // the caller reports why, not the clean-up's errno
      fd.reset();
      unlink(path);
      errno = error;
    }
  }
  umask(previous);
  return fd.release();
}

void sock_unlisten(int fd, const char* path) {
  if (fd != -1) close(fd);
  if (path != nullptr) unlink(path);
}

int sock_connect(const char* path) { return sock_connect_within(path, 0); }

int sock_connect_within(const char* path, int timeout_ms) {
  if (path == nullptr) return -1;
  sockaddr_un addr;
  socklen_t length = make_address(path, &addr);
  if (length == 0) {
    errno = ENAMETOOLONG;
    return -1;
  }
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return -1;
  if (timeout_ms > 0) {
    // A local connect waits for room in the peer's backlog as long as the
    // send time-out allows.
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  int rc;
  do {
    rc = connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), length);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int saved = errno;
    fd.reset();
    errno = saved;  // the caller decides on ENOENT
    return -1;
  }
  return fd.release();
}

ResultCode sock_send(int fd, const void* data, int length) {
  if (fd == -1 || data == nullptr || length <= 0) return MNG_ERR_RANGE;
  // MSG_NOSIGNAL: a peer that has gone must not end the daemon. A fresh
  // connection nearly always has room for a reply, so the send is tried
  // before the wait for room that a full socket needs.
  const char* bytes = static_cast<const char*>(data);
  size_t left = static_cast<size_t>(length);
  ssize_t sent;
  do {
    sent = send(fd, bytes, left, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  if (sent == length) return MNG_OK;
  if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return MNG_ERR_IO;
  if (sent > 0) {
    bytes += sent;
    left -= static_cast<size_t>(sent);
  }
  pollfd p{fd, POLLOUT, 0};
  if (poll(&p, 1, SEND_WAIT_MS) == 0) return sent > 0 ? MNG_OK : MNG_ERR_IO;
  do {
    sent = send(fd, bytes, left, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent > 0 ? MNG_OK : MNG_ERR_IO;
}

void sock_close(int fd) {
  if (fd != -1) close(fd);
}
