#include "base/file_lock.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

bool set_lock(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return fcntl(fd, F_SETLK, &lock) == 0;
}

}  // namespace

bool file_lock(int fd) { return set_lock(fd, F_WRLCK); }

void file_unlock(int fd) { (void)set_lock(fd, F_UNLCK); }

pid_t file_lock_holder(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return -1;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  pid_t pid = -1;
  if (fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK) pid = lock.l_pid;
  close(fd);
  return pid;
}
