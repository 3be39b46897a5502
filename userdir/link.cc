#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/unique_fd.h"
#include "userdir/userdir.h"

int symlink_owned_at(const char* contents, int dirfd, const char* name, const Owner* owner) {
  if (contents == nullptr || dirfd < 0 || name == nullptr) return 0;
  if (symlinkat(contents, dirfd, name) != 0) return 0;
  if (owner == nullptr) return 1;
  // The owner change goes through a descriptor of the link just checked, so
  // an entry swapped in after symlinkat (a hard link to another file) is
  // never the one changed.
  UniqueFd link(openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (link && fstat(link.get(), &st) == 0 && S_ISLNK(st.st_mode) && st.st_nlink == 1) {
    (void)!fchownat(link.get(), "", owner->uid, owner->gid, AT_EMPTY_PATH);
  }
  return 1;
}
