#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/io.h"
#include "base/safe_fs.h"
#include "base/unique_fd.h"
#include "userdir/userdir.h"

namespace {

// One buffer for the process's life (the daemon has one thread): a fresh
// 128 KiB block for every copy fragments the heap as the requests go by.
char copy_buffer[COPY_BUFFER_SIZE];

}  // namespace

int copy_file_at(int dirfd, const char* name, mode_t mode, int source_fd, const Owner* owner,
                 Durability durability) {
  if (dirfd < 0 || name == nullptr || source_fd < 0) return 0;
  // A new file renamed over the name: whatever was planted there (a link,
  // a hard link to someone else's file, a FIFO) is replaced, not opened.
  ReplacementFile target;
  if (!target.open(dirfd, name, mode)) return 0;
  if (!copy_to_end(source_fd, target.fd(), copy_buffer, sizeof copy_buffer)) return 0;
  // Best-effort, and through the descriptor, before the file has its name.
  if (owner != nullptr) (void)!fchown(target.fd(), owner->uid, owner->gid);
  return target.commit(durability) ? 1 : 0;
}

int copy_file_new_at(int dirfd, const char* name, mode_t mode, int source_fd, const Owner* owner) {
  if (dirfd < 0 || name == nullptr || source_fd < 0) return 0;
  // No one else can write to dirfd yet, so nothing can be planted under
  // the name: the file needs no temporary name, and O_EXCL still refuses
  // whatever is there.
  UniqueFd target(openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  bool copied = target && fchmod(target.get(), mode) == 0 &&
                copy_to_end(source_fd, target.get(), copy_buffer, sizeof copy_buffer);
  if (copied && owner != nullptr) (void)!fchown(target.get(), owner->uid, owner->gid);
  if (!copied && target) unlinkat(dirfd, name, 0);
  return copied ? 1 : 0;
}

int copy_file_owned(const char* target, mode_t mode, const char* source, const Owner* owner) {
  if (target == nullptr || source == nullptr) return 0;
  // The sources are the installation's own files, where links are meant.
  UniqueFd source_fd = open_regular_read(source, true);
  if (!source_fd) return 0;
  const char* name = nullptr;
  UniqueFd dir = open_parent_dir(target, &name);
  if (!dir) return 0;
  return copy_file_at(dir.get(), name, mode, source_fd.get(), owner);
}

int copy_file(const char* target, mode_t mode, const char* source) {
  return copy_file_owned(target, mode, source, nullptr);
}
