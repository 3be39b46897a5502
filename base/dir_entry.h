// A directory named by a path, reached as the entry of its parent: the
// parent is opened under the link-trust rule (open_parent_dir) and the
// entry itself is never followed, so a user who owns part of the path
// cannot point the caller at another directory.
#pragma once

#include <string>

#include "base/unique_fd.h"

struct DirEntry {
  UniqueFd parent;
  std::string name;
};

// Parent descriptor and last component of path (trailing "/" allowed);
// false, with out left empty, when the parent cannot be opened.
bool dir_entry_open(const char* path, DirEntry* out);
// The directory of entry, opened without following a link; empty on failure.
UniqueFd dir_entry_open_dir(const DirEntry& entry);
