// The consistent export of the register of users: both database files
// read whole while no change of the daemon was under way, checked, and the
// whole users they hold with their stored directories.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "userdb/check.h"

struct DumpUser {
  std::string name;
  std::string directory;  // stored directory; empty for the default one
  size_t line = 0;        // where a dump read back named the user; 0 when not read from one
};

// Both database files read whole, and the check of what was read.
struct Snapshot {
  std::string userinfo;
  std::string pathinfo;
  bool has_pathinfo = false;
  CheckReport report;
};

struct SnapshotOptions {
  // Also take files beside a pending (or unreadable) journal: a pending
  // change that fits the files is finished in the snapshot, as the daemon
  // or its next start finishes it in the file.
  bool pending_journal = false;
  std::string users_dir;  // handed to the check (db_check_open)
};
// Takes a snapshot that no change of the daemon cut through: the journal
// was done (or, as options allow, pending and still) and untouched from
// before the reads to after them, and the bytes are sound or, damaged, the
// same twice. False with *why when the files cannot be read (errno then
// tells why) or never held still.
bool take_snapshot(const std::string& userinfo_path, const std::string& pathinfo_path, Snapshot* snapshot,
                   std::string* why, const SnapshotOptions& options = SnapshotOptions());
// The whole users a check reached, with their stored directories.
std::vector<DumpUser> dump_users(const CheckReport& report);
// The regular file at path, whole, when it holds at most limit bytes;
// false with errno (EFBIG past the limit). A final link is followed only
// when follow_link.
bool read_whole_file(const std::string& path, off_t limit, bool follow_link, std::string* bytes);
// A copy of bytes in an anonymous file, for the checks that read files.
int memory_file(const std::string& bytes);
