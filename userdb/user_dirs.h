// Which directory each user of the register has, and which users would
// share one. Deleting a user removes its directory, so no two users may
// have one directory, nor one inside the other; which stored directories
// are allowed at all is the rule of userdir/dir_rule.h. Directories are
// compared in their canonical form (user_dir_canonical).
#pragma once

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "base/dir_entry.h"
#include "base/unique_fd.h"
#include "userdir/dir_place.h"
#include "vimu/result.h"

// The directory a user has: stored when not empty, else the default one
// (users_dir, the encoded name and "/").
std::string udb_user_directory(const std::string& name, const std::string& stored,
                               const std::string& users_dir);

struct DirUser {
  std::string name;
  std::string stored;  // empty: the default directory
};
struct DirClash {
  size_t user;   // index of the user whose directory is refused
  size_t other;  // index of the earlier user it clashes with; == user when alone at fault
  std::string line;
};
// Every user of users whose directory is refused: a stored one the rule
// does not allow, or one that is, lies inside or holds an earlier user's
// directory. One line each, naming both users.
std::vector<DirClash> udb_dir_clashes(const std::vector<DirUser>& users, const std::string& users_dir);
// The directories in users_dir that are no directory of users.
std::vector<std::string> udb_stray_dirs(const std::string& users_dir, const std::vector<DirUser>& users);

// MNG_OK when no user of the database open at stream other than name (any
// user when name is null) has
// the canonical directory dir, nor (place not null) the directory at place
// however it is spelled or linked, nor one that holds it or lies inside
// it; MNG_ERR_EXISTS when one has (its name into *other when given);
// MNG_ERR_FILE when the database cannot be read.
ResultCode udb_dir_other_user(FILE* stream, const char* name, const char* dir, const DirPlace* place,
                              std::string* other = nullptr);
// The spellings (user_dir_spellings) of the names whose default directory
// is dir, one for each first two and last two bytes such a name can have;
// none unless dir is a direct entry of users_dir.
std::vector<std::string> default_dir_names(const char* dir);
// The buckets of those names: every bucket a user whose default
// directory is dir can lie in.
std::set<int> default_dir_buckets(const char* dir);

// A user's directory as a request finds it: opened as user directories
// are, judged by what was opened, and checked against every other user.
struct JudgedDir {
  UniqueFd fd;              // the directory judged; empty when it is missing
  DirEntry entry;           // its parent and name, for its removal
  DirPlace place;           // where it is (or would be)
  bool in_users_dir = false;  // a direct entry of the users' directory
  std::string reason;       // why it is refused, in words
  std::string other;        // the other user who has it
};
enum class DirVerdict { OWN, MISSING, REFUSED, SHARED, UNREADABLE };
// Judges name's canonical directory dir against the service's own
// directories and (stream not null) every other user of the database open
// at stream: OWN (opened, name's alone), MISSING (nothing of that name;
// what would be made there is name's alone), REFUSED (the rule forbids
// it, something other than a directory holds the name, or it cannot be
// reached; *reason says which), SHARED (another user, named in
// out->other, has, holds or lies inside it), UNREADABLE (the database).
DirVerdict udb_judge_user_dir(FILE* stream, const char* name, const char* dir, JudgedDir* out);
// Finishes or undoes what a crash left in users_dir under the staging
// names (userdir/userdir.h): a staged add whose user was stored, or a
// buried directory whose user is still registered, gets its name again;
// any other such directory goes, unless a user has it. One line in words
// for each thing done.
std::vector<std::string> udb_dir_recover();
