#include "tests/support/client.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "vimu/protocol.h"

Bytes frame(int code, int32_t pid, const std::string& tail) {
  Bytes bytes(5);
  bytes[0] = static_cast<unsigned char>(code);
  put_le32(pid, bytes.data() + 1);
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  return bytes;
}

std::string z(const std::string& s) { return s + std::string(1, '\0'); }

namespace {

long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

}  // namespace

Bytes exchange(const Bytes& request, const std::string& path, int timeout_ms, bool* connected) {
  if (connected) *connected = false;
  Bytes reply;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return reply;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return reply;
  }
  if (connected) *connected = true;
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  long deadline = now_ms() + timeout_ms;
  unsigned char buffer[4096];
  for (;;) {
    long left = deadline - now_ms();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.insert(reply.end(), buffer, buffer + n);
  }
  close(fd);
  return reply;
}

int32_t le32_at(const Bytes& bytes, size_t offset) {
  int32_t value = 0;
  if (offset + 4 <= bytes.size()) (void)get_le32(bytes.data() + offset, &value);
  return value;
}

std::string as_string(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
