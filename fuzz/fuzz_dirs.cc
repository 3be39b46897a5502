/*
 * Reads directories with raw getdents64 calls and deletes trees through open descriptors. Listing
 * and removal share one loop that hands each entry to a callback: listing copies the names and
 * sorts them, while removal unlinks files at once and keeps subdirectories for a recursive pass.
 * Failed unlinks are ignored, so a true result from emptying means only that the top directory
 * opened.
 */
#include "fuzz/fuzz_dirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

// One record of getdents64, as the kernel lays it out.
struct KernelDirent {
  uint64_t inode;
  int64_t offset;
  unsigned short length;
  unsigned char type;
  char name[];
};

// Calls each(name, type) for every entry of the open directory fd.
template <typename Each>
bool for_each_entry(int fd, Each each) {
  alignas(8) char buffer[8192];
  for (;;) {
    long n = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (n < 0) return false;
    if (n == 0) return true;
    // One call can return several records of varying length; at advances before the test for dots,
    // so a skipped entry cannot stall the loop.
    for (long at = 0; at < n;) {
      const KernelDirent* entry = reinterpret_cast<const KernelDirent*>(buffer + at);
      at += entry->length;
      if (strcmp(entry->name, ".") == 0 || strcmp(entry->name, "..") == 0) continue;
      each(entry->name, entry->type);
    }
  }
}

bool is_dir(int parent, const char* name, unsigned char type) {
  if (type != DT_UNKNOWN) return type == DT_DIR;
  struct stat st;
  return fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

void remove_inside(int fd) {
  // Subdirectories wait until the read loop ends, so its 8 KB buffer is off the stack before each
  // recursion. Their names are copied because they point into that buffer.
  std::vector<std::string> dirs;
  for_each_entry(fd, [&](const char* name, unsigned char type) {
    if (is_dir(fd, name, type)) {
      dirs.push_back(name);
    } else {
      unlinkat(fd, name, 0);
    }
  });
  for (const std::string& name : dirs) {
    int child = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child >= 0) {
      remove_inside(child);
      close(child);
    }
    // Succeeds only on an empty directory, so it must follow the recursion.
    unlinkat(fd, name.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace

bool fuzz_list_dir(const char* path, std::vector<FuzzEntry>* entries) {
  entries->clear();
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = for_each_entry(fd, [entries](const char* name, unsigned char type) {
    entries->push_back({name, type});
  });
  close(fd);
  std::sort(entries->begin(), entries->end(),
            [](const FuzzEntry& a, const FuzzEntry& b) { return a.name < b.name; });
  return ok;
}

bool fuzz_empty_dir(const char* path) {
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  remove_inside(fd);
  close(fd);
  return true;
}

void fuzz_remove_tree(const char* path) {
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Not a directory (or not there): a file or link goes by its name.
    unlink(path);
    return;
  }
  remove_inside(fd);
  close(fd);
  rmdir(path);
}
