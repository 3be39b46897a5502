// Writing a new user-info file for restore and repair. The file is built
// in memory in one pass, as the daemon's adds would have left it, checked,
// and then put in place of the old one: the
// old file keeps a second name as the backup, and the new one is renamed
// over the old name, so the file at that name is always one or the other,
// whole. Only while no daemon serves (the caller makes sure of that).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/unique_fd.h"

struct NewUser {
  std::string name;
  uint32_t dir_pos = 0;  // position of a stored directory in the path-info file; 0: the default
};

// The bytes of a user-info file holding users, as adding them in that
// order to an empty database leaves it. False with *why for a name that is
// empty, holds a NUL or comes twice, or a file that would pass 4 GiB.
bool build_userinfo(const std::vector<NewUser>& users, std::string* bytes, std::string* why);
// Checks bytes as a user-info file beside the path-info file at
// pathinfo_path: sound (with users_dir empty, but for the users'
// directories, carried over as they were; else the whole check, default
// directories in users_dir), and holding exactly the names of users.
// False with *why naming the first fault.
bool verify_userinfo(const std::string& bytes, const std::string& pathinfo_path,
                     const std::vector<NewUser>& users, std::string* why, const std::string& users_dir = "");
// True when the journal of the user-info file at userinfo_path holds a
// change a crash left, which finish_journal or the daemon's start finishes.
bool journal_pending(const std::string& userinfo_path);
// Finishes a change that a crash left in the journal of the user-info
// file at userinfo_path, as the daemon's next start would. True when none
// is left pending; *said (appended) tells what was done.
bool finish_journal(const std::string& userinfo_path, std::string* said);
// Puts bytes in place of the file at userinfo_path. The old file, when
// there is one, stays as *backup (userinfo_path, ".", tag, and "-2" and
// on when that name is taken); a journal that could not be finished goes
// with it. False with *why, the old file then untouched.
bool install_userinfo(const std::string& userinfo_path, const std::string& bytes, const std::string& tag,
                      std::string* backup, std::string* why);
// How pathinfo_positions grew the path-info file, so that a change that
// fails later can take it back.
struct PathInfoGrowth {
  bool created = false;  // the file was made
  uint64_t old_size = 0;  // its size before, when it was there
  UniqueFd fd;           // the file, open while the growth can be taken back
};
// The position of each of dirs in the path-info file at pathinfo_path
// (final link not followed), appending in one synced write the strings it
// does not hold and creating the file when missing. A new string never
// starts after a string an earlier append cut short. False with *why, the
// file then as it was.
bool pathinfo_positions(const std::string& pathinfo_path, const std::vector<std::string>& dirs,
                        std::vector<uint32_t>* positions, PathInfoGrowth* growth, std::string* why);
// Puts the path-info file back as it was before pathinfo_positions grew it.
void pathinfo_take_back(const std::string& pathinfo_path, PathInfoGrowth* growth);
