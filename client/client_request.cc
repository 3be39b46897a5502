// The client routine: one connection per call, so concurrent calls share
// nothing. Byte 0 of the reply buffer tells the caller what it holds; the
// rules are in doc/protocol.md.
#include "vimu/client.h"

#include <errno.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <time.h>

#include <cstdint>

#include "base/paths.h"
#include "base/socket.h"
#include "base/unique_fd.h"
#include "client/exchange.h"
#include "client/wire.h"

namespace {

constexpr int CONNECT_TRIES = 10;
constexpr long CONNECT_PAUSE_US = 20000;

// A socket file that is not there yet may be a daemon still starting, so
// ENOENT is worth a few more tries; any other refusal is final. *error is
// the errno of the last try (the pause may change errno itself).
int connect_with_retries(int* error) {
  for (int attempt = 0; attempt < CONNECT_TRIES; ++attempt) {
    int fd = sock_connect(SOCKET_PATH);
    if (fd >= 0) return fd;
    *error = errno;
    if (*error != ENOENT) return -1;
    timeval pause{0, CONNECT_PAUSE_US};
    select(0, nullptr, nullptr, nullptr, &pause);
  }
  return -1;
}

long long now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Waits for fd to become readable within timeout_ms; false on time-out. A
// signal does not cut the wait short. A failed wait counts as ready, so the
// receive reports what is wrong.
bool wait_readable(int fd, int timeout_ms) {
  long long deadline = now_ms() + timeout_ms;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    long long left = deadline - now_ms();
    if (left < 0) left = 0;
    int rc = poll(&p, 1, static_cast<int>(left));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return true;
  }
}

}  // namespace

ResultCode client_request(int /*unused_a*/, int /*unused_b*/, const void* request,
                          int request_length, void* reply, int reply_size, int timeout_ms) {
  return client_exchange(request, request_length, reply, reply_size, timeout_ms, nullptr, nullptr);
}

ResultCode client_exchange(const void* request, int request_length, void* reply, int reply_size,
                           int timeout_ms, int* connect_error, int* received_length) {
  if (connect_error != nullptr) *connect_error = 0;
  if (received_length != nullptr) *received_length = 0;
  if (request == nullptr || reply == nullptr) return MNG_ERR_PARAM;
  if (reply_size < MSG_MAX || timeout_ms <= 0) return MNG_ERR_RANGE;
  auto* out = static_cast<unsigned char*>(reply);
  out[0] = 0;

  int error = 0;
  UniqueFd fd(connect_with_retries(&error));
  if (!fd) {
    if (connect_error != nullptr) *connect_error = error;
    return MNG_ERR_CONNECT;
  }

  ResultCode result = sock_send(fd.get(), request, request_length);
  if (result != MNG_OK) return result;

  if (!wait_readable(fd.get(), timeout_ms)) {
    out[0] = static_cast<unsigned char>(REPLY_FAILED);
    return MNG_ERR_TIMEOUT;
  }
  ssize_t received;
  do {
    received = recv(fd.get(), out, static_cast<size_t>(reply_size), 0);
  } while (received < 0 && errno == EINTR);
  // The daemon never sends less than code and result; a shorter frame has
  // no result to report, so it counts as no reply.
  int code = 0;
  if (received < 0 || !decode_reply_head(out, static_cast<int>(received), &code, &result)) {
    out[0] = static_cast<unsigned char>(REPLY_FAILED);
    return MNG_ERR_IO;
  }
  if (received_length != nullptr) *received_length = static_cast<int>(received);
  if (result != MNG_OK) out[0] = 0;
  return result;
}
