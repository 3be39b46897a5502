#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/support/power_cut.h"

namespace power_cut {
namespace {

constexpr size_t BLOCK = 4096;

struct Entry {
  std::string name;
  uint64_t ino = 0;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string target;  // a symbolic link's contents
};

bool read_fd(int fd, std::string* out) {
  out->clear();
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buffer, static_cast<size_t>(n));
  }
}

bool read_path(const std::string& path, std::string* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bool ok = read_fd(fd, out);
  close(fd);
  return ok;
}

bool write_fd(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes a record of the state directory whole: a temporary file renamed
// over, so a reader never sees half of one.
bool put_record(const std::string& state, const std::string& kind, uint64_t ino, const std::string& bytes) {
  std::string dir = state + "/" + kind;
  mkdir(dir.c_str(), 0700);
  std::string path = dir + "/" + std::to_string(ino);
  std::string temp = path + ".new." + std::to_string(getpid());
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write_fd(fd, bytes);
  close(fd);
  return ok && rename(temp.c_str(), path.c_str()) == 0;
}

bool get_record(const std::string& state, const std::string& kind, uint64_t ino, std::string* bytes) {
  return read_path(state + "/" + kind + "/" + std::to_string(ino), bytes);
}

// The entries of the directory open as dirfd (its position is not moved).
bool list_entries(int dirfd, std::vector<Entry>* entries) {
  entries->clear();
  int own = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return false;
  DIR* d = fdopendir(own);
  if (d == nullptr) {
    close(own);
    return false;
  }
  bool ok = true;
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    struct stat st;
    if (fstatat(own, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    Entry entry{e->d_name, st.st_ino, st.st_mode, st.st_uid, st.st_gid, {}};
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = readlinkat(own, e->d_name, target, sizeof target);
      if (n < 0) ok = false;
      if (n > 0) entry.target.assign(target, static_cast<size_t>(n));
    }
    entries->push_back(std::move(entry));
  }
  closedir(d);
  return ok;
}

// A listing: per entry its numbers on one line, then its name and link
// contents, each preceded by its length on that line.
std::string encode(const std::vector<Entry>& entries) {
  std::string out;
  for (const Entry& e : entries) {
    char line[160];
    snprintf(line, sizeof line, "%llu %o %u %u %zu %zu\n", static_cast<unsigned long long>(e.ino),
             static_cast<unsigned>(e.mode), static_cast<unsigned>(e.uid), static_cast<unsigned>(e.gid),
             e.name.size(), e.target.size());
    out += line;
    out += e.name;
    out += e.target;
  }
  return out;
}

bool decode(const std::string& in, std::vector<Entry>* entries) {
  entries->clear();
  size_t at = 0;
  while (at < in.size()) {
    size_t end = in.find('\n', at);
    if (end == std::string::npos) return false;
    unsigned long long ino = 0;
    unsigned mode = 0, uid = 0, gid = 0;
    size_t name_size = 0, target_size = 0;
    if (sscanf(in.substr(at, end - at).c_str(), "%llu %o %u %u %zu %zu", &ino, &mode, &uid, &gid, &name_size,
               &target_size) != 6 ||
        in.size() - end - 1 < name_size + target_size) {
      return false;
    }
    Entry e{in.substr(end + 1, name_size), ino, static_cast<mode_t>(mode), uid, gid,
            in.substr(end + 1 + name_size, target_size)};
    entries->push_back(std::move(e));
    at = end + 1 + name_size + target_size;
  }
  return true;
}

// Bytes of a file at its last sync with the first block changed since
// written as the programs left it.
std::string torn(const std::string& synced, const std::string& left) {
  size_t longest = std::max(synced.size(), left.size());
  size_t block = 0;
  while (block * BLOCK < longest) {
    size_t from = block * BLOCK;
    std::string a = from < synced.size() ? synced.substr(from, BLOCK) : "";
    std::string b = from < left.size() ? left.substr(from, BLOCK) : "";
    if (a != b) break;
    ++block;
  }
  if (block * BLOCK >= longest) return synced;
  std::string out = synced;
  size_t from = block * BLOCK;
  size_t to = std::min(left.size(), from + BLOCK);
  if (out.size() < to) out.resize(to, '\0');
  if (to > from) out.replace(from, to - from, left, from, to - from);
  return out;
}

struct Builder {
  std::string state;
  Names names;
  Data data;
  uint64_t only_left;
  std::map<uint64_t, std::string> left_paths;  // inode -> a path in the tree the programs left
  std::map<uint64_t, std::string> made;        // inode -> the path its first link got in dest
  std::string why;

  bool fail(const std::string& what, const std::string& path) {
    why = what + " " + path + ": " + strerror(errno);
    return false;
  }

  std::string bytes_of(uint64_t ino) {
    std::string synced;
    std::string left;
    bool was_synced = !state.empty() && get_record(state, "data", ino, &synced);
    auto at = left_paths.find(ino);
    bool was_left = at != left_paths.end() && read_path(at->second, &left);
    if (!was_left) left = synced;
    if (!was_synced) synced.clear();
    if (ino == only_left) return left;
    switch (data) {
      case Data::SYNCED: return synced;
      case Data::LEFT: return left;
      case Data::TORN: return torn(synced, left);
    }
    return synced;
  }

  bool entries_of(uint64_t dir_ino, std::vector<Entry>* entries) {
    entries->clear();
    if (names == Names::SYNCED) {
      std::string listing;
      if (!get_record(state, "dirs", dir_ino, &listing)) return true;  // never synced: empty
      if (!decode(listing, entries)) {
        errno = EINVAL;
        return fail("cannot read the record of directory", std::to_string(dir_ino));
      }
      return true;
    }
    auto at = left_paths.find(dir_ino);
    if (at == left_paths.end()) return true;
    int fd = open(at->second.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fail("cannot open", at->second);
    bool ok = list_entries(fd, entries);
    close(fd);
    return ok || fail("cannot list", at->second);
  }

  bool fill(uint64_t dir_ino, const std::string& dest) {
    std::vector<Entry> entries;
    if (!entries_of(dir_ino, &entries)) return false;
    for (const Entry& e : entries) {
      std::string path = dest + "/" + e.name;
      if (S_ISDIR(e.mode)) {
        if (mkdir(path.c_str(), 0700) != 0) return fail("cannot make", path);
        if (!fill(e.ino, path)) return false;
      } else if (S_ISLNK(e.mode)) {
        if (symlink(e.target.c_str(), path.c_str()) != 0) return fail("cannot link", path);
      } else if (S_ISREG(e.mode)) {
        auto first = made.find(e.ino);
        if (first != made.end()) {
          if (link(first->second.c_str(), path.c_str()) != 0) return fail("cannot link", path);
          continue;
        }
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return fail("cannot make", path);
        bool ok = write_fd(fd, bytes_of(e.ino));
        close(fd);
        if (!ok) return fail("cannot write", path);
        made[e.ino] = path;
      } else {
        continue;  // no sockets or pipes in a tree that outlives a boot
      }
      if (lchown(path.c_str(), e.uid, e.gid) != 0) return fail("cannot give an owner to", path);
      if (!S_ISLNK(e.mode) && chmod(path.c_str(), e.mode & 07777) != 0) return fail("cannot set the mode of", path);
    }
    return true;
  }
};

Builder* walking;

}  // namespace

bool capture_fd(const std::string& state, int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) {
    std::vector<Entry> entries;
    return list_entries(fd, &entries) && put_record(state, "dirs", st.st_ino, encode(entries));
  }
  if (!S_ISREG(st.st_mode)) return true;
  // A descriptor opened for writing only is read through a fresh one.
  int own = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
  if (own < 0) return false;
  std::string bytes;
  bool ok = read_fd(own, &bytes);
  close(own);
  return ok && put_record(state, "data", st.st_ino, bytes);
}

bool capture_tree(const std::string& state, const std::string& root) {
  static const std::string* target;
  static bool ok;
  target = &state;
  ok = true;
  nftw(
      root.c_str(),
      [](const char* path, const struct stat* st, int kind, FTW*) {
        if (kind != FTW_D && !(kind == FTW_F && S_ISREG(st->st_mode))) return 0;
        int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0 || !capture_fd(*target, fd)) ok = false;
        if (fd >= 0) close(fd);
        return 0;
      },
      16, FTW_PHYS);
  return ok;
}

bool build_image(const std::string& state, const std::string& left, const std::string& dest, Names names,
                 Data data, std::string* why, uint64_t only_left) {
  Builder b{state, names, data, only_left, {}, {}, {}};
  walking = &b;
  nftw(
      left.c_str(),
      [](const char* path, const struct stat* st, int, FTW*) {
        walking->left_paths.emplace(st->st_ino, path);
        return 0;
      },
      16, FTW_PHYS);
  struct stat root;
  if (lstat(left.c_str(), &root) != 0 || !S_ISDIR(root.st_mode)) {
    *why = "no tree at " + left;
    return false;
  }
  bool ok = mkdir(dest.c_str(), 0700) == 0 || b.fail("cannot make", dest);
  ok = ok && b.fill(root.st_ino, dest);
  ok = ok && (lchown(dest.c_str(), root.st_uid, root.st_gid) == 0 || b.fail("cannot give an owner to", dest));
  ok = ok && (chmod(dest.c_str(), root.st_mode & 07777) == 0 || b.fail("cannot set the mode of", dest));
  if (!ok) *why = b.why;
  return ok;
}

std::vector<uint64_t> rewritten_since_sync(const std::string& state, const std::string& left) {
  static std::vector<uint64_t>* found;
  static const std::string* records;
  std::vector<uint64_t> inodes;
  found = &inodes;
  records = &state;
  nftw(
      left.c_str(),
      [](const char* path, const struct stat* st, int kind, FTW*) {
        std::string synced;
        std::string now;
        if (kind == FTW_F && S_ISREG(st->st_mode) && get_record(*records, "data", st->st_ino, &synced) &&
            read_path(path, &now) && now != synced) {
          found->push_back(st->st_ino);
        }
        return 0;
      },
      16, FTW_PHYS);
  return inodes;
}

bool copy_tree(const std::string& src, const std::string& dest, std::string* why) {
  return build_image("", src, dest, Names::LEFT, Data::LEFT, why);
}

}  // namespace power_cut

// The shim's way in: the state directory and root from its environment.
extern "C" int power_cut_capture_fd(int fd) {
  const char* state = getenv(POWER_CUT_STATE_ENV);
  return state != nullptr && power_cut::capture_fd(state, fd) ? 0 : -1;
}

extern "C" int power_cut_capture_root(void) {
  const char* state = getenv(POWER_CUT_STATE_ENV);
  const char* root = getenv(POWER_CUT_ROOT_ENV);
  return state != nullptr && root != nullptr && power_cut::capture_tree(state, root) ? 0 : -1;
}
