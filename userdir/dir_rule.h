// Which directory a user's files are in, and which directories a user may
// have. The directory-name encoding spells some names alike ("." and
// "%2e", "a/b" and "a%2fb"), and a stored directory may name any path, so
// two users are compared by their canonical directories: they share a
// directory exactly when these are equal. The rules are documented in
// doc/directories.md.
#pragma once

#include <string>
#include <vector>

#include "userdir/dir_place.h"

// The canonical directory of a user into out (PATH_BUFFER_SIZE bytes):
// the default directory (users_dir + encoded name + "/") when stored_dir
// is null, empty or that directory, else stored_dir with repeated "/" and "." components
// dropped and a "/" at its end. Its length; 0, with out empty, when name is
// empty, the path does not fit, or stored_dir is not absolute or holds a
// ".." component or a line break.
int user_dir_canonical(const char* name, const char* stored_dir, char* out);
// True when stored_dir may be a user's stored directory; otherwise false,
// with the reason in words in *reason (when not null).
bool user_dir_stored_allowed(const char* stored_dir, std::string* reason);
// As user_dir_stored_allowed, for dir as a lookup gives it: name's default
// directory is always allowed, whatever bytes its name holds.
bool user_dir_allowed(const char* name, const char* dir, std::string* reason);
// True when the canonical directory dir is a direct entry of users_dir,
// as every default directory is.
bool user_dir_in_users_dir(const char* canonical);
// The spellings of every name whose default directory is name's, name
// itself included, that differ in their first two or last two bytes: any
// user sharing name's default directory has the first two and the last
// two bytes of one of them (and so lies in one of their buckets).
void user_dir_spellings(const char* name, std::vector<std::string>* out);

// A directory no user's directory may be, lie above or (inside_too) lie
// inside, found where it is now: the service's own, those of the file
// system's hierarchy, and every mount point.
struct ReservedPlace {
  DirPlace place;
  std::string path;    // as the service names it; "" for a mount point
  std::string words;   // what it is, for a reason
  bool inside_too;
  bool users;          // the users' directory: a direct entry is allowed
};
// The reserved directories, each placed afresh.
std::vector<ReservedPlace> reserved_places();
// True when the directory at place may be a user's, judged by identity
// against reserved; otherwise false, with the reason in words in *reason.
bool user_dir_place_allowed(const DirPlace& place, const std::vector<ReservedPlace>& reserved,
                            std::string* reason);
// The place of the users' directory among reserved; null when it has none.
const DirPlace* users_place(const std::vector<ReservedPlace>& reserved);
