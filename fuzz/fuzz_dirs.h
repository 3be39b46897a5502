// Directory reading and removal for the fuzz harnesses, in as few system
// calls as the kernel allows: entries come with their type from one
// getdents64 call into a buffer on the stack, and removal goes by
// descriptor, so neither needs a stat or a path walk per entry.
#pragma once

#include <string>
#include <vector>

struct FuzzEntry {
  std::string name;
  unsigned char type;  // DT_DIR, DT_REG, ...; DT_UNKNOWN where the file system gives none
};

// The entries of the directory at path, "." and ".." left out, sorted by
// name; false when it cannot be opened or read.
bool fuzz_list_dir(const char* path, std::vector<FuzzEntry>* entries);

// Removes everything inside the directory at path, links not followed,
// and keeps the directory; false when it is not a directory.
bool fuzz_empty_dir(const char* path);

// Removes path and everything under it, links not followed; nothing when
// it is not there.
void fuzz_remove_tree(const char* path);
