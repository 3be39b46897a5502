// Which directory each user of the register has, and the rule for stored
// directories: deleting a user removes its directory, so no two users may
// have one directory (or one inside the other), and no stored directory
// may be, hold or lie inside the system directory, the users' directory
// or the installed shared files. A stored directory may otherwise lie
// anywhere, also inside the users' directory under a name no user has.
// Directories are compared in their plain form, as the daemon spells
// paths (symbolic links are not resolved here: the tool works offline).
#pragma once

#include <string>
#include <vector>

// The plain form of dir: absolute, one "/" between components and one at
// the end. False when dir is not absolute or has a "." or ".." component.
bool udb_dir_key(const std::string& dir, std::string* key);
// The directory a user has: stored when not empty, else the default one
// (users_dir, the encoded name and "/").
std::string udb_user_directory(const std::string& name, const std::string& stored,
                               const std::string& users_dir);
// Why the stored directory key (plain form) may not be a user's, beside
// the users' directory users_key (plain form); null when it may.
const char* udb_stored_dir_refusal(const std::string& key, const std::string& users_key);

struct DirUser {
  std::string name;
  std::string stored;  // empty: the default directory
};
struct DirClash {
  size_t user;   // index of the user whose directory is refused
  size_t other;  // index of the earlier user it clashes with; == user when alone at fault
  std::string line;
};
// Every user of users whose directory is refused: not in plain form,
// forbidden by the rule above, or the same as, inside or above an earlier
// user's directory. One line each, naming both users.
std::vector<DirClash> udb_dir_clashes(const std::vector<DirUser>& users, const std::string& users_dir);
// The directories in users_dir that are no directory of users.
std::vector<std::string> udb_stray_dirs(const std::string& users_dir, const std::vector<DirUser>& users);
