#include "daemon/descriptors.h"

#include <fcntl.h>
#include <sys/resource.h>

namespace {

// Past this limit the few descriptors a request needs are always left, and
// the open ones are not counted.
constexpr rlim_t COUNTED_LIMIT = 4096;

}  // namespace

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
