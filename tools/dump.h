// Export of the register of users and reading it back. A dump is text,
// one user a line, between a header that names the format and an end
// line that counts the users, so a dump cut short is never taken for a
// whole one:
//
//   # vimumngctl dump, format 1
//   # ...comments...
//   taro
//   hanako<TAB>/home/hanako/
//   # end: 2 users
//
// A line is the user's name and, for a user with a stored directory, a tab
// and that directory. Bytes below 0x20, 0x7F and "\" are written \xHH and
// \\ (printable.h), and so is a "#" that starts a name, so a line holds any
// name; other bytes, UTF-8 or not, stand as they are. The snapshot it is taken from is consistent: both
// files read whole while no change of the daemon was under way.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tools/check.h"

inline constexpr int DUMP_FORMAT = 1;
inline constexpr char DUMP_HEADER[] = "# vimumngctl dump, format ";

struct DumpUser {
  std::string name;
  std::string directory;  // stored directory; empty for the default one
};

// Both database files read whole, and the check of what was read.
struct Snapshot {
  std::string userinfo;
  std::string pathinfo;
  bool has_pathinfo = false;
  CheckReport report;
};

// Takes a snapshot that no change of the daemon cut through: the journal
// was done and untouched from before the reads to after them, and the
// bytes are sound or, damaged, the same twice. False with *why when the
// files cannot be read or never held still.
bool take_snapshot(const std::string& userinfo_path, const std::string& pathinfo_path,
                   Snapshot* snapshot, std::string* why);
// The whole users a check reached, with their stored directories.
std::vector<DumpUser> dump_users(const CheckReport& report);
// The text of a dump of users; comment is put in the header lines.
std::string dump_text(const std::vector<DumpUser>& users, const std::string& comment);
// Reads a dump; false with *why (naming the line) when it is not one, is
// of another format, is cut short or names a user twice.
bool parse_dump(const std::string& text, std::vector<DumpUser>* users, std::string* why);
// The regular file at path, whole, when it holds at most limit bytes;
// false with errno (EFBIG past the limit). A final link is followed only
// when follow_link.
bool read_whole_file(const std::string& path, off_t limit, bool follow_link, std::string* bytes);
// A copy of bytes in an anonymous file, for the checks that read files.
int memory_file(const std::string& bytes);
