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
// \\ (base/printable.h), and so is a "#" that starts a name, so a line holds any
// name; other bytes, UTF-8 or not, stand as they are.
// The users come from a consistent snapshot (userdb/export.h).
#pragma once

#include <string>
#include <vector>

#include "userdb/export.h"

inline constexpr int DUMP_FORMAT = 1;
inline constexpr char DUMP_HEADER[] = "# vimumngctl dump, format ";

// The text of a dump of users; comment is put in the header lines.
std::string dump_text(const std::vector<DumpUser>& users, const std::string& comment);
// The line of one user, with its line feed.
std::string dump_line(const DumpUser& user);
// The end line of a dump of that many users, with its line feed.
std::string dump_end_line(size_t users);
// Reads a dump; false with *why (naming the line) when it is not one, is
// of another format, is cut short or names a user twice. Each user gets
// the number of its line.
bool parse_dump(const std::string& text, std::vector<DumpUser>* users, std::string* why);
