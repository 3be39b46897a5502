// User directories: the default path of a user, creating one from the
// installed originals and system dictionaries, copying files into it and
// removing it. Everything made in a user directory is made relative to a
// descriptor of that directory and never follows a link planted there.
// The three directory paths are empty until the database check at
// start-up sets them.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/dir_entry.h"
#include "base/paths.h"
#include "base/safe_fs.h"
#include "userdir/owner.h"
#include "vimu/result.h"

inline constexpr int COPY_BUFFER_SIZE = 131072;
// Far above any real settings file; a larger one counts as damaged.
inline constexpr size_t SETTINGS_FILE_MAX = 1 << 20;

extern char users_dir[PATH_BUFFER_SIZE];      // USERS_DIR once set
extern char original_dir[PATH_BUFFER_SIZE];   // ORIGINAL_DIR once set
extern char systemdic_dir[PATH_BUFFER_SIZE];  // SYSTEMDIC_DIR once set

// Encoded directory name of a user name ("." "%2e", ".." "%2e%2e", "/"
// "%2f"); its length, written into out when out is given.
int user_dir_encode(const char* name, char* out);
// The reverse of user_dir_encode; its length, written when out is given.
int user_dir_decode(const char* dirname, char* out);
// users_dir + encoded name + "/" into out (4096 bytes); its length, 0 when
// name is empty or the path does not fit.
int user_dir_path(const char* name, char* out);
// Copies the regular file source over target with mode; 1 on success, 0
// with no partial target left. The target name is replaced, never written
// through, so a link or FIFO planted there is not followed.
int copy_file(const char* target, mode_t mode, const char* source);
// copy_file whose new file is given to owner (when not null) before it
// takes the target's name.
int copy_file_owned(const char* target, mode_t mode, const char* source, const Owner* owner);
// Same, from the regular file open at source_fd into name in dirfd.
int copy_file_at(int dirfd, const char* name, mode_t mode, int source_fd, const Owner* owner,
                 Durability durability = Durability::SYNCED);
// Makes the entry name in dirfd a symbolic link to contents and gives the
// link itself to owner (when not null); 1 when the link was made, 0 when it
// was not (an entry of that name exists).
int symlink_owned_at(const char* contents, int dirfd, const char* name, const Owner* owner);
// Copies the regular file open at source_fd into a new entry name of the
// directory dirfd, which only this process can write to yet (a directory
// just made and not yet given away): made in place, never replacing, and
// given to owner (when not null). 1 on success; nothing is synced.
int copy_file_new_at(int dirfd, const char* name, mode_t mode, int source_fd, const Owner* owner);
// Creates ("" = the default directory) and fills a user directory: MNG_OK,
// MNG_ERR_PARAM, MNG_ERR_FILE or MNG_ERR_DIR.
ResultCode user_dir_create(const char* name, const char* dir);
// The names of the service's own in the users' directory: a new user's
// directory while it is filled (ADD_STAGING_PREFIX, a slot digit, "." and
// its entry name) and a deleted user's until the database has let the user
// go (DELETE_STAGING_PREFIX likewise). A slot taken by something else
// moves on to the next. Start-up finishes or undoes what a crash left
// under them.
inline constexpr const char ADD_STAGING_PREFIX[] = ".vimu-add.";
inline constexpr const char DELETE_STAGING_PREFIX[] = ".vimu-del.";
inline constexpr int STAGING_SLOTS = 10;
// The staging name of entry in slot (0 to STAGING_SLOTS - 1) under prefix.
std::string user_dir_staging_name(const char* prefix, int slot, const std::string& entry);
// The entry name that the staging name name stands for, "" when it is
// none; *is_add says which kind.
std::string user_dir_staged_entry(const std::string& name, bool* is_add);
// The record of a staged directory: a symbolic link in the users'
// directory named STAGING_RECORD_PREFIX and the staging name, pointing at
// the staging name. Only a directory with its record is one the service
// staged; the record goes once the directory is settled.
inline constexpr const char STAGING_RECORD_PREFIX[] = ".vimu-staged.";
// The record's entry name for the staging name staging.
std::string user_dir_record_name(const std::string& staging);
// Makes the record of staging in parent_fd (a stale one replaced); false
// when it cannot be made or its name is too long.
bool user_dir_record_staged(int parent_fd, const std::string& staging);
// True when parent_fd holds the record of staging, pointing at it.
bool user_dir_has_record(int parent_fd, const std::string& staging);
// Removes the record of staging (a symbolic link of its name, nothing else).
void user_dir_drop_record(int parent_fd, const std::string& staging);
// The staging name that the entry name name is a record of, "" when none.
std::string user_dir_recorded_staging(const std::string& name);
// fsync of the directory open at parent_fd: its entries made durable.
bool user_dir_sync_entries(int parent_fd);
// The file an earlier version wrote into a staged directory, naming the
// directory's own identity: still read, so a crash under it is settled.
inline constexpr const char STAGING_MARK[] = ".vimu-staged";
// True when the directory open at dir_fd holds a mark naming itself.
bool user_dir_is_staged(int dir_fd);
// True when the directory open at dir_fd holds no entry: one that a crash
// struck before its mark was written.
bool user_dir_is_empty(int dir_fd);
// Removes the mark (a regular file of its name, nothing else).
void user_dir_unmark(int dir_fd);
// Makes and fills the default directory of a new user under its staging
// name in users_dir (in place when that cannot be), its parent and name
// into *staged: MNG_OK, MNG_ERR_EXISTS when an entry of the directory's
// name exists already, MNG_ERR_FILE or MNG_ERR_DIR; a failed fill removes
// what it made.
ResultCode user_dir_create_staged(const char* name, DirEntry* staged);
// Gives the staged directory its own name, never replacing an entry:
// MNG_OK or MNG_ERR_DIR.
ResultCode user_dir_commit_staged(const char* name, const DirEntry& staged);
// Removes a staged directory whose user was not stored.
void user_dir_discard_staged(const DirEntry& staged);
// Makes and fills the default directory of a new user: staged and
// committed at once.
ResultCode user_dir_create_new(const char* name);
// Renames the directory open at dir_fd, the entry *entry, to its staging
// name for a delete in the same parent, *entry following it; false when
// entry is no longer that directory or the name is taken.
bool user_dir_bury(int dir_fd, DirEntry* entry);
// Gives the buried *entry its name again (a delete that did not commit).
bool user_dir_unbury(DirEntry* entry, const std::string& name);
// Fills the existing directory open at dir_fd again for name, as an add
// reuses it: given to the owner, the originals copied over files of their
// names (other files stay), the missing links made; MNG_OK or MNG_ERR_DIR.
ResultCode user_dir_refill_at(int dir_fd, const char* name);
// Removes from the user directory open at dir_fd the temporary files a
// copy or relocation killed half-way left behind: regular files named as
// the daemon names its own (and the mark of a staged directory), nothing
// else, never through a link.
void remove_leftover_temporaries(int dir_fd);
// Empties and removes a user directory: MNG_OK (also when it is not
// there), MNG_ERR_PARAM, MNG_ERR_FILE, or MNG_ERR_RMDIR when it cannot be
// reached or not all of it can be removed.
ResultCode user_dir_remove(const char* name, const char* dir);
// Empties the directory open at dir_fd (may be empty) and removes it as
// entry, while entry still is that directory: MNG_OK or MNG_ERR_RMDIR.
ResultCode user_dir_remove_at(UniqueFd&& dir_fd, const DirEntry& entry);
// Removes from the directory open at dir_fd only what the service puts
// into a user's directory (copies of the originals, the settings file and
// temporary names of the service, links into the system dictionaries),
// then the directory as entry when nothing else is left: MNG_OK, or
// MNG_ERR_RMDIR when something stays.
ResultCode user_dir_remove_service_files_at(UniqueFd&& dir_fd, const DirEntry& entry);
