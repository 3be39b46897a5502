// Small file helpers for tests.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>

// Whole contents of path; empty when it cannot be read.
std::string read_file(const std::string& path);
// Writes contents to path with mode (created or truncated); false on failure.
bool write_file(const std::string& path, const std::string& contents, mode_t mode = 0644);
// True when something (not following a final link) exists at path.
bool path_exists(const std::string& path);
// Mode bits (07777) of path without following a final link, or -1.
int path_mode(const std::string& path);
// mkdir -p with mode for the directories it creates.
bool make_dirs(const std::string& path, mode_t mode = 0755);
// A fresh private directory under /tmp, removed by remove_tree.
std::string make_temp_dir();
// rm -rf.
void remove_tree(const std::string& path);
// Sorted entry names of a directory (without . and ..).
std::string list_dir(const std::string& path);
// The descriptors open in process pid, from /proc; empty when unreadable.
std::set<int> open_descriptors(pid_t pid);
