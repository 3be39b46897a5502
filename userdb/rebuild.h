// Writing a new user-info file for restore and repair. The file is built
// user by user through the daemon's own record code (udb_store_user) in a
// scratch directory, checked, and then put in place of the old one: the
// old file keeps a second name as the backup, and the new one is renamed
// over the old name, so the file at that name is always one or the other,
// whole. Only while no daemon serves (the caller makes sure of that).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct NewUser {
  std::string name;
  uint32_t dir_pos = 0;  // position of a stored directory in the path-info file; 0: the default
};

// The bytes of a user-info file holding users in that order, built in
// scratch_dir (its files removed again). False with *why.
bool build_userinfo(const std::vector<NewUser>& users, const std::string& scratch_dir, std::string* bytes,
                    std::string* why);
// Checks bytes as a user-info file beside the path-info file at
// pathinfo_path: sound but for the users' directories (carried over as
// they were), and holding exactly the names of users. False with *why
// naming the first fault.
bool verify_userinfo(const std::string& bytes, const std::string& pathinfo_path,
                     const std::vector<NewUser>& users, std::string* why);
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
// Position of dir in the path-info file at pathinfo_path, appending it
// when the file does not hold it (creating the file when missing); 0
// with *why on failure.
uint32_t pathinfo_position(const std::string& pathinfo_path, const std::string& dir, std::string* why);
