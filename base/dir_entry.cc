#include "base/dir_entry.h"

#include <fcntl.h>

#include "base/safe_fs.h"

bool dir_entry_open(const char* path, DirEntry* out) {
  out->parent.reset();
  out->name.clear();
  if (path == nullptr) return false;
  std::string trimmed(path);
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const char* name = nullptr;
  UniqueFd parent = open_parent_dir(trimmed.c_str(), &name);
  if (!parent) return false;
  out->name = name;
  out->parent = std::move(parent);
  return true;
}

UniqueFd dir_entry_open_dir(const DirEntry& entry) {
  if (!entry.parent) return UniqueFd();
  return UniqueFd(openat(entry.parent.get(), entry.name.c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}
