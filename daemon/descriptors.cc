#include "daemon/descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

namespace {

// Past this limit the few descriptors a request needs are always left, and
// the open ones are not counted.
constexpr rlim_t COUNTED_LIMIT = 4096;

constexpr int FIRST_INHERITED = 3;

// The open descriptors above the standard streams, as the kernel lists
// them; false when the list cannot be read.
bool listed_descriptors(std::vector<int>* fds) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  int own = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    char* end = nullptr;
    long fd = strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd < FIRST_INHERITED || fd == own || fd > 0x7fffffff) continue;
    fds->push_back(static_cast<int>(fd));
  }
  closedir(dir);
  return true;
}

}  // namespace

void close_inherited_descriptors() {
  // Through the C library's call, which preloaded test layers can see.
  if (close_range(FIRST_INHERITED, ~0U, 0) == 0) return;
  // An older kernel: the listed descriptors, or every number below the limit.
  std::vector<int> fds;
  if (listed_descriptors(&fds)) {
    for (int fd : fds) close(fd);
    return;
  }
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  rlim_t end = limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > COUNTED_LIMIT * 256 ? COUNTED_LIMIT * 256
                                                                                        : limit.rlim_cur;
  for (rlim_t fd = FIRST_INHERITED; fd < end; ++fd) close(static_cast<int>(fd));
}

bool descriptors_suffice(DescriptorNeed* need) {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > COUNTED_LIMIT) {
    *need = {-1, 0, SERVING_DESCRIPTORS + REQUEST_DESCRIPTORS};
    return true;
  }
  // Descriptors are numbered below the limit, so an inherited one at a
  // number above it takes nothing from the daemon.
  int open = 0;
  for (int fd = 0; fd < static_cast<int>(limit.rlim_cur); ++fd) {
    if (fcntl(fd, F_GETFD) != -1) ++open;
  }
  *need = {static_cast<long>(limit.rlim_cur), open, open + SERVING_DESCRIPTORS + REQUEST_DESCRIPTORS};
  return need->needed <= need->limit;
}

bool leaves_request_descriptors(int fd) {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  int free = 0;
  for (rlim_t n = static_cast<rlim_t>(fd) + 1; free < REQUEST_DESCRIPTORS; ++n) {
    if (limit.rlim_cur != RLIM_INFINITY && n >= limit.rlim_cur) return false;
    if (fcntl(static_cast<int>(n), F_GETFD) == -1) ++free;
  }
  return true;
}
