#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/safe_fs.h"
#include "base/unique_fd.h"
#include "userdir/userdir.h"

void remove_leftover_temporaries(int dir_fd) {
  // A listing of its own, so the caller's descriptor keeps its offset.
  UniqueDir listing = open_listing(UniqueFd(openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  if (!listing) return;
  std::vector<std::string> leftovers;
  while (const dirent* entry = readdir(listing.get())) {
    struct stat st;
    if (ReplacementFile::is_temp_name(entry->d_name) &&
        fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      leftovers.push_back(entry->d_name);
    }
  }
  for (const std::string& name : leftovers) unlinkat(dir_fd, name.c_str(), 0);
  // The mark of a staged directory that a crash left once it had its name.
  user_dir_unmark(dir_fd);
}
