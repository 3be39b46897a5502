// Read-only integrity check of the user database (layouts in
// doc/database.md): both headers, every bucket chain and record chain, the
// free list, and the records reachable from nowhere. Every link is checked
// before it is followed and each record is visited at most once, so any
// file, however damaged, is walked in bounded time and memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct CheckReport {
  std::vector<std::string> faults;  // one line each; the database is sound when empty
  std::vector<std::string> notes;   // harmless findings, such as a partial record at the end
  std::vector<std::string> users;   // names reached from the bucket heads, in bucket order
  uint32_t free_records = 0;        // records reached from the free-list head
};

// Checks the user-info file and the path-info file (which may be absent)
// into *report. Opens both read-only, follows no link at either path and
// reads nothing but regular files.
void db_check(const char* userinfo_path, const char* pathinfo_path, CheckReport* report);
