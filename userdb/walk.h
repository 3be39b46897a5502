// The walk of a whole user-info file (layouts in doc/database.md): every
// bucket chain, every user's record chain, the free list and the records
// reachable from nowhere. Every link is checked before it is followed and
// each record is visited at most once, so any file, however damaged, is
// walked in bounded time and memory. The integrity check, the salvage, the
// rebuild's verification and the export all stand on what it finds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One fault or note: its words, and the byte of the user-info file (a
// record or a header field) it is about; 0 when it is about no one byte.
struct DbFinding {
  uint64_t position = 0;
  std::string line;
  bool directories = false;  // about the users' directories, not the file's structure
};

// A user reached from a bucket head, whole or not.
struct CheckedUser {
  std::string name;       // as far as its records could be read
  uint32_t position = 0;  // of its first record
  int bucket = 0;         // whose chain it was reached in
  uint32_t dir_pos = 0;   // as its first record has it; 0 for the default directory
  std::string directory;  // the stored directory dir_pos names, when it is sound
  bool whole = false;     // every record of the name was read; false: its chain breaks
  bool dir_sound = true;  // dir_pos is 0 or names a sound directory string
};

struct CheckReport {
  std::vector<DbFinding> faults;        // the database is sound when empty
  std::vector<std::string> notes;       // harmless findings, such as a partial record at the end
  std::vector<std::string> unreadable;  // "cannot read PATH (reason)": no verdict on that file
  std::vector<std::string> users;       // names of the whole users, in bucket order
  std::vector<CheckedUser> reached;     // every user reached, in bucket order
  std::vector<uint32_t> unreached;      // whole records reached from nowhere, in file order
  std::vector<std::string> stray_dirs;  // user directories that belong to no user
  uint32_t free_records = 0;            // records reached from the free-list head
  uint32_t version = 0;                 // the user-info file's format version, 0 when unread
  bool buckets_read = false;            // every bucket head could be read
  bool denied = false;                  // a file could not be read for want of permission
};

// The directory string at dir_pos of the path-info file open at
// pathinfo_fd (-1: none) into *dir: "" when it is the start of a
// NUL-terminated absolute directory a lookup can read whole, else what is
// wrong with it.
std::string udb_stored_dir_at(int pathinfo_fd, uint64_t pathinfo_size, uint32_t dir_pos, std::string* dir);
// Walks the user-info file open at userinfo_fd (size bytes, its header
// already known to be whole) and the path-info file (pathinfo_fd -1:
// none) into *report.
void udb_walk(int userinfo_fd, uint64_t size, int pathinfo_fd, uint64_t pathinfo_size, CheckReport* report);
