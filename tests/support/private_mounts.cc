/*
 * Moves the calling process into its own mount namespace and fills the emptied directories there
 * with sample files. enter_private_mounts must succeed before install_samples runs, since the
 * latter writes to fixed paths that would otherwise be the host's. Nothing is rolled back: after a
 * late failure the process stays in the new namespace.
 */
#include "tests/support/private_mounts.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "tests/support/files.h"

namespace {

bool write_text(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

bool fresh_tmpfs(const char* where, std::string* why) {
  if (mount("tmpfs", where, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0) return true;
  *why = std::string("cannot mount a tmpfs on ") + where + ": " + strerror(errno);
  return false;
}

bool copy_dir_files(const std::string& from, const std::string& to) {
  if (!make_dirs(to)) return false;
  DIR* d = opendir(from.c_str());
  if (d == nullptr) return false;
  bool ok = true;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // The write comes before "&& ok", so one failed file makes the result false but the rest are
    // still copied.
    ok = write_file(to + "/" + name, read_file(from + "/" + name), 0644) && ok;
  }
  closedir(d);
  return ok;
}

}  // namespace

bool enter_private_mounts(std::string* why) {
  // Read before unshare: in a new user namespace the ids show as the overflow id until the maps
  // are written.
  uid_t uid = geteuid();
  gid_t gid = getegid();
  if (uid == 0) {
    if (unshare(CLONE_NEWNS) != 0) {
      *why = std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
      return false;
    }
  } else {
    // The kernel refuses CLONE_NEWUSER to a multithreaded process, so call this before starting
    // threads.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      *why = std::string("no user namespace for a non-root run: ") + strerror(errno);
      return false;
    }
    // An unprivileged process may write gid_map only after setgroups is denied.
    write_text("/proc/self/setgroups", "deny");
    if (!write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      *why = "cannot map the caller to root in a user namespace";
      return false;
    }
  }
  // Nothing mounted from here on may reach the host.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    *why = std::string("cannot make mounts private: ") + strerror(errno);
    return false;
  }
  if (!fresh_tmpfs("/run", why) || !fresh_tmpfs("/var/opt", why) || !fresh_tmpfs("/opt", why)) {
    return false;
  }
  char resolved[PATH_MAX];
  // Where /var/run is a link to /run, the tmpfs above already covers it; an unresolvable path
  // counts as success, unmounted.
  return realpath("/var/run", resolved) == nullptr || strcmp(resolved, "/run") == 0 ||
         fresh_tmpfs("/var/run", why);
}

bool install_samples(const std::string& share_dir) {
  return make_dirs("/var/opt/vimuzo/system") &&
         copy_dir_files(share_dir + "/original", "/opt/vimuzo/share/original") &&
         copy_dir_files(share_dir + "/systemdic", "/opt/vimuzo/share/systemdic");
}
