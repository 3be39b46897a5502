// Which directory each user of the register has, and which users would
// share one. Deleting a user removes its directory, so no two users may
// have one directory, nor one inside the other; which stored directories
// are allowed at all is the rule of userdir/dir_rule.h. Directories are
// compared in their canonical form (user_dir_canonical).
#pragma once

#include <string>
#include <vector>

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
