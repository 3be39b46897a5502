// Preloaded into the daemon by the memory-check test, never part of the
// product: recv first fills the caller's buffer with stop requests and,
// for a memory checker, marks every byte it did not receive undefined. A
// daemon that takes bytes recv never wrote as a request then stops, and
// the checker names the read.
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include <valgrind/memcheck.h>

#include "vimu/protocol.h"

extern "C" ssize_t recv(int fd, void* buffer, size_t size, int flags) {
  memset(buffer, REQ_STOP, size);
  ssize_t received = syscall(SYS_recvfrom, fd, buffer, size, flags, nullptr, nullptr);
  size_t written = received > 0 ? static_cast<size_t>(received) : 0;
  (void)VALGRIND_MAKE_MEM_UNDEFINED(static_cast<char*>(buffer) + written, size - written);
  return received;
}
