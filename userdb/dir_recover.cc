// Start-up's part in crash safety of the users' directory: what an add or
// a delete left under the service's staging names is finished or undone,
// judged by the database as the journal left it.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/dir_entry.h"
#include "base/printable.h"
#include "base/safe_fs.h"
#include "base/unique_fd.h"
#include "userdb/header.h"
#include "userdb/user_dirs.h"
#include "userdir/userdir.h"

namespace {

// True when some user of the database has the directory at path, or may
// have it (the database cannot tell): such a directory is left alone.
bool has_owner(FILE* stream, const std::string& path) {
  DirPlace place;
  bool placed = dir_place_of_path(path.c_str(), &place);
  return udb_dir_other_user(stream, nullptr, path.c_str(), placed ? &place : nullptr) != MNG_OK;
}

// Removes the records whose staged directory is gone: a crash after the
// directory was settled and before its record went. Left, one could make
// a directory later put under that name by hand pass for a staged one.
void drop_orphan_records(int users_fd) {
  std::vector<std::string> orphans;
  {
    // A listing of its own: a duplicate would share the offset that the
    // first listing left at the end.
    UniqueDir listing = open_listing(UniqueFd(openat(users_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    if (!listing) return;
    while (const dirent* entry = readdir(listing.get())) {
      const std::string staging = user_dir_recorded_staging(entry->d_name);
      struct stat st;
      if (!staging.empty() && fstatat(users_fd, staging.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
        orphans.push_back(staging);
      }
    }
  }
  for (const std::string& staging : orphans) user_dir_drop_record(users_fd, staging);
}

}  // namespace

std::vector<std::string> udb_dir_recover() {
  std::vector<std::string> said;
  UniqueFile stream(udb_open(0));
  UniqueFd users(open(users_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!stream || !users) return said;
  std::vector<std::string> staged;
  {
    UniqueDir listing = open_listing(UniqueFd(dup(users.get())));
    if (!listing) return said;
    while (const dirent* entry = readdir(listing.get())) {
      bool is_add = false;
      if (!user_dir_staged_entry(entry->d_name, &is_add).empty()) staged.push_back(entry->d_name);
    }
  }
  const std::string base = users_dir;
  for (const std::string& name : staged) {
    struct stat st;
    // Only a directory of the service's naming that no user has: a user
    // whose name spells it keeps it.
    if (fstatat(users.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        has_owner(stream.get(), base + name + "/")) {
      continue;
    }
    bool is_add = false;
    const std::string target = user_dir_staged_entry(name, &is_add);
    DirEntry entry{UniqueFd(dup(users.get())), name};
    UniqueFd dir = dir_entry_open_dir(entry);
    // By its identity: only what the service staged holds the mark naming
    // it; a directory that merely has such a name was there before. An
    // empty one (an add struck before its mark) holds nothing to keep.
    bool recorded = user_dir_has_record(users.get(), name);
    if (!dir || !(recorded || user_dir_is_staged(dir.get()) || user_dir_is_empty(dir.get()))) {
      said.push_back("kept " + printable(base + name + "/") + ", which has a staging name but is no directory "
                     "the service staged");
      continue;
    }
    struct stat target_st;
    bool target_free = fstatat(users.get(), target.c_str(), &target_st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
    const std::string shown = printable(base + target + "/");
    bool wanted = has_owner(stream.get(), base + target + "/");
    if (wanted && !target_free) {
      said.push_back("kept " + printable(base + name + "/") + ": its user has the directory " + shown +
                     " already");
      continue;
    }
    if (wanted) {
      // The add committed, or the delete did not: the user has it.
      if (renameat2(users.get(), name.c_str(), users.get(), target.c_str(), RENAME_NOREPLACE) == 0) {
        user_dir_unmark(dir.get());
        // The record goes only once the name is on the disk: a cut before
        // leaves both, and the next start gives the name again.
        if (user_dir_sync_entries(users.get())) user_dir_drop_record(users.get(), name);
        said.push_back((is_add ? "finished the add of the directory " : "gave back the directory ") + shown +
                       ", which a crash left under " + printable(name));
      } else {
        said.push_back("cannot give " + printable(base + name + "/") + " its name " + shown + " (" +
                       strerror(errno) + ")");
      }
      continue;
    }
    bool removed = dir && user_dir_remove_at(std::move(dir), entry) == MNG_OK;
    // What cannot be removed stays under its own name, as a delete leaves it.
    bool named = !removed && !is_add && target_free && user_dir_unbury(&entry, target);
    if (removed) user_dir_drop_record(users.get(), name);
    said.push_back(std::string(removed ? "removed " : "cannot remove whole ") + printable(base + name + "/") +
                   (is_add ? ", the directory of an add that a crash interrupted"
                           : ", the directory of a deleted user that a crash left") +
                   (named ? "; what is left of it is " + shown : ""));
  }
  drop_orphan_records(users.get());
  return said;
}
