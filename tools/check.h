// Read-only integrity check of the user database (layouts in
// doc/database.md): both headers, every bucket chain and record chain, the
// free list, and the records reachable from nowhere. Every link is checked
// before it is followed and each record is visited at most once, so any
// file, however damaged, is walked in bounded time and memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A user reached from a bucket head, whole or not.
struct CheckedUser {
  std::string name;        // as far as its records could be read
  uint32_t position = 0;   // of its first record
  int bucket = 0;          // whose chain it was reached in
  uint32_t dir_pos = 0;    // as its first record has it; 0 for the default directory
  std::string directory;   // the stored directory dir_pos names, when it is sound
  bool whole = false;      // every record of the name was read; false: its chain breaks
  bool dir_sound = true;   // dir_pos is 0 or names a sound directory string
};

struct CheckReport {
  std::vector<std::string> faults;      // one line each; the database is sound when empty
  std::vector<std::string> notes;       // harmless findings, such as a partial record at the end
  std::vector<std::string> unreadable;  // "cannot read PATH (reason)": no verdict on that file
  std::vector<std::string> users;       // names of the whole users, in bucket order
  std::vector<CheckedUser> reached;     // every user reached, in bucket order
  uint32_t free_records = 0;            // records reached from the free-list head
  bool buckets_read = false;            // every bucket head could be read
};

// Checks the user-info file and the path-info file (which may be absent)
// into *report. Opens both and the journal read-only, follows no link at
// either path and reads nothing but regular files. A file that exists but
// cannot be read (no permission, an I/O error) is reported as unreadable,
// never as damage.
void db_check(const char* userinfo_path, const char* pathinfo_path, CheckReport* report);
// The same check of files already open (pathinfo_fd -1: none), such as a
// snapshot taken in memory; no journal is looked at.
void db_check_open(int userinfo_fd, int pathinfo_fd, CheckReport* report);
