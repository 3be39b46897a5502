#include "tools/setup.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/io.h"
#include "base/paths.h"
#include "base/safe_fs.h"
#include "base/unique_fd.h"
#include "tools/commands.h"
#include "userdb/header.h"

namespace {

constexpr mode_t DIR_MODE = 0755;
constexpr mode_t USERINFO_MODE = 0600;
constexpr mode_t SAMPLE_MODE = 0644;
constexpr size_t COPY_CHUNK = 131072;
constexpr const char* SAMPLE_DIRS[] = {"original/", "systemdic/"};

int fail(const std::string& what, int error, ResultCode result) {
  fprintf(stderr, "vimumngctl: setup: %s: %s: %s\n", what.c_str(), strerror(error),
          mng_result_name(result));
  return TOOL_EXIT_FAILED;
}

// Opens the directory at the absolute path, creating each missing
// component with DIR_MODE (not narrowed by the mask) and saying so. A
// descriptor, or -1 with errno.
int open_dir_path(const std::string& path) {
  UniqueFd dir(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string done = "/";
  size_t at = 1;
  while (dir && at < path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(at, slash - at);
    at = slash + 1;
    if (part.empty()) continue;
    done += part + "/";
    bool made = mkdirat(dir.get(), part.c_str(), DIR_MODE) == 0;
    if (!made && errno != EEXIST) return -1;
    // An existing directory may be a link an administrator chose; one made
    // here is opened without following anything.
    UniqueFd next(openat(dir.get(), part.c_str(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC | (made ? O_NOFOLLOW : 0)));
    if (!next) return -1;
    if (made) {
      if (fchmod(next.get(), DIR_MODE) != 0) return -1;
      printf("created %s\n", done.c_str());
    }
    dir = std::move(next);
  }
  return dir.release();
}

// Creates name in dirfd with mode and the bytes fill writes, or leaves an
// existing entry alone: 1 created, 0 existed, -1 failed with errno.
template <typename Fill>
int create_new_file(int dirfd, const char* name, mode_t mode, Fill fill) {
  struct stat st;
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return 0;
  ReplacementFile file;
  if (!file.open(dirfd, name, mode)) return -1;
  if (!fill(file.fd())) {
    int error = errno;
    file.abandon();
    errno = error;
    return -1;
  }
  bool existed = false;
  if (file.commit_new(&existed)) return 1;
  return existed ? 0 : -1;
}

bool copy_fd(int from, int to) {
  std::vector<char> buffer(COPY_CHUNK);
  return copy_to_end(from, to, buffer.data(), buffer.size());
}

// Entry names of an open directory, "." and ".." left out; false with errno.
bool list_entries(int dirfd, std::vector<std::string>* names) {
  UniqueDir dir = open_listing(UniqueFd(fcntl(dirfd, F_DUPFD_CLOEXEC, 0)));
  if (!dir) return false;
  rewinddir(dir.get());
  while (dirent* entry = readdir(dir.get())) {
    if (!is_dot_entry(entry->d_name)) names->push_back(entry->d_name);
  }
  std::sort(names->begin(), names->end());
  return true;
}

int make_userinfo(const SetupPaths& paths) {
  UniqueFd dir(open_dir_path(paths.system_dir));
  if (!dir) return fail("cannot make " + paths.system_dir, errno, MNG_ERR_DIR);
  std::string path = paths.system_dir + paths.userinfo_name;
  std::string bytes = udb_empty_file();
  int made = create_new_file(dir.get(), paths.userinfo_name.c_str(), USERINFO_MODE,
                             [&bytes](int fd) { return write_all(fd, bytes.data(), bytes.size()); });
  if (made < 0) return fail("cannot create " + path, errno, MNG_ERR_FILE);
  printf("%s %s\n", made ? "created" : "kept existing", path.c_str());
  return TOOL_EXIT_OK;
}

// Fills share_dir + sub from samples_dir + sub when the target is empty.
int copy_samples(const SetupPaths& paths, const char* sub) {
  std::string from = paths.samples_dir + sub;
  std::string to = paths.share_dir + sub;
  UniqueFd source(open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!source) return fail("no samples at " + from + " (see --samples)", errno, MNG_ERR_FILE);
  UniqueFd target(open_dir_path(to));
  if (!target) return fail("cannot make " + to, errno, MNG_ERR_DIR);
  std::vector<std::string> present;
  std::vector<std::string> samples;
  if (!list_entries(target.get(), &present)) return fail("cannot list " + to, errno, MNG_ERR_DIR);
  if (!present.empty()) {
    printf("kept existing %s (%zu entries)\n", to.c_str(), present.size());
    return TOOL_EXIT_OK;
  }
  if (!list_entries(source.get(), &samples)) return fail("cannot list " + from, errno, MNG_ERR_FILE);
  int copied = 0;
  for (const auto& name : samples) {
    UniqueFd in = open_regular_read_at(source.get(), name.c_str(), false);
    if (!in) continue;  // only regular files are samples
    int made = create_new_file(target.get(), name.c_str(), SAMPLE_MODE,
                               [&in](int fd) { return copy_fd(in.get(), fd); });
    if (made < 0) return fail("cannot copy " + from + name + " to " + to, errno, MNG_ERR_FILE);
    copied += made;
  }
  printf("copied %d sample files to %s\n", copied, to.c_str());
  return TOOL_EXIT_OK;
}

}  // namespace

SetupPaths setup_paths(const std::string& samples_dir) {
  std::string samples = samples_dir;
  if (samples.empty() || samples.back() != '/') samples += '/';
  // The user-info file lies in the system directory.
  const char* name = strrchr(USERINFO_FILE, '/') + 1;
  std::string system_dir(USERINFO_FILE, static_cast<size_t>(name - USERINFO_FILE));
  return {system_dir, name, SHARE_DIR, samples, USERS_DIR};
}

int cmd_setup(const SetupPaths& paths) {
  int status = make_userinfo(paths);
  // The service may write only where it must; the users directory is one
  // of those places, so it has to exist before the first start.
  UniqueFd users(open_dir_path(paths.users_dir));
  if (!users) status = std::max(status, fail("cannot make " + paths.users_dir, errno, MNG_ERR_DIR));
  for (const char* sub : SAMPLE_DIRS) status = std::max(status, copy_samples(paths, sub));
  return status;
}
