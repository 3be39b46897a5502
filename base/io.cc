#include "base/io.h"

#include <errno.h>
#include <sys/sendfile.h>
#include <unistd.h>

bool write_all(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

ssize_t read_full(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, p + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

size_t pwrite_full(int fd, const void* data, size_t size, off_t offset) {
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pwrite(fd, p + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

ssize_t pread_full(int fd, void* data, size_t size, off_t offset) {
  char* p = static_cast<char*>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, p + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

bool copy_to_end(int from, int to, char* buffer, size_t size) {
  // In the kernel where it can (from a regular file): two calls for a small
  // file where reads and a write take three, and no pass through the buffer.
  bool first = true;
  for (;;) {
    ssize_t n = sendfile(to, from, nullptr, size);
    if (n > 0) {
      first = false;
      continue;
    }
    if (n == 0) return true;
    if (errno == EINTR) continue;
    if (!first || (errno != EINVAL && errno != ENOSYS)) return false;
    break;
  }
  for (;;) {
    ssize_t got = read_full(from, buffer, size);
    if (got < 0) return false;
    if (got > 0 && !write_all(to, buffer, static_cast<size_t>(got))) return false;
    if (static_cast<size_t>(got) < size) return true;
  }
}

bool read_bounded(int fd, size_t limit, std::string* out) {
  out->clear();
  char buffer[16384];
  for (;;) {
    size_t want = sizeof buffer;
    if (limit + 1 - out->size() < want) want = limit + 1 - out->size();
    ssize_t got = read_full(fd, buffer, want);
    if (got < 0) return false;
    out->append(buffer, static_cast<size_t>(got));
    if (out->size() > limit) return false;
    if (static_cast<size_t>(got) < want) return true;
  }
}
