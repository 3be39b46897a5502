#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <memory>
#include <utility>

#include "base/dir_entry.h"
#include "base/safe_fs.h"
#include "base/unique_fd.h"
#include "userdir/userdir.h"

// Everything here works through descriptors of the directories involved
// and never changes the working directory, so no caller can see it moved.

namespace {

constexpr const char* LINK_SUFFIXES[] = {".dic", ".sty", ".aen", ".bin", ".dar", ".dxp", ".dkd"};
constexpr size_t LINK_SUFFIX_SIZE = 4;
constexpr mode_t USERS_DIR_MODE = 0755;
constexpr mode_t USER_DIR_MODE = 0700;
constexpr mode_t COPY_MODE = 0600;

bool qualifies_for_link(const char* name) {
  size_t length = strlen(name);
  if (length < LINK_SUFFIX_SIZE) return false;
  for (const char* suffix : LINK_SUFFIXES) {
    if (memcmp(name + length - LINK_SUFFIX_SIZE, suffix, LINK_SUFFIX_SIZE) == 0) return true;
  }
  return false;
}

enum class Make { REUSE, NEW };

// Opens the user directory into out, which stays empty when it cannot be
// opened; the default one is made first (under users_dir, made too when
// missing) and given to owner. MNG_ERR_FILE when the default path cannot
// be formed, before anything is made; with Make::NEW, MNG_ERR_EXISTS when
// an entry of the default directory's name exists already, and *made is
// set once the directory has been made.
ResultCode open_user_dir(const char* name, const char* dir, const Owner& owner, Make make,
                         UniqueFd* out, DirEntry* made) {
  char path[PATH_BUFFER_SIZE];
  bool is_default = *dir == '\0';
  if (is_default) {
    if (user_dir_path(name, path) == 0) return MNG_ERR_FILE;
    dir = path;
  }
  DirEntry entry;
  bool found = dir_entry_open(dir, &entry);
  if (is_default) {
    if (!found) {
      mkdir(users_dir, USERS_DIR_MODE);
      found = dir_entry_open(dir, &entry);
    }
    if (found && mkdirat(entry.parent.get(), entry.name.c_str(), USER_DIR_MODE) != 0 &&
        make == Make::NEW) {
      // The directory is the key: whatever holds the name (another user
      // whose name spells it alike, or a leftover) keeps it.
      if (errno == EEXIST) return MNG_ERR_EXISTS;
      found = false;
    } else if (found && make == Make::NEW) {
      made->parent = UniqueFd(dup(entry.parent.get()));
      made->name = entry.name;
    }
  }
  if (found) *out = dir_entry_open_dir(entry);
  // An existing directory is reused and given to the owner again; one made
  // here is given away only once it is filled (fill_user_dir).
  if (is_default && *out && !made->parent) (void)!fchown(out->get(), owner.uid, owner.gid);
  return MNG_OK;
}

// Copies every entry of the originals into the user directory; fresh: a
// directory only this process can write to yet.
bool copy_originals(UniqueFd&& original_fd, int user_fd, const Owner& owner, bool fresh) {
  UniqueDir listing = open_listing(std::move(original_fd));
  if (!listing) return false;
  while (const dirent* entry = readdir(listing.get())) {
    if (is_dot_entry(entry->d_name)) continue;
    UniqueFd source = open_regular_read_at(dirfd(listing.get()), entry->d_name, true);
    if (!source) return false;
    // Nothing is synced yet: the file system is, once the directory is filled.
    int copied = fresh ? copy_file_new_at(user_fd, entry->d_name, COPY_MODE, source.get(), &owner)
                       : copy_file_at(user_fd, entry->d_name, COPY_MODE, source.get(), &owner,
                                      Durability::NONE);
    if (copied == 0) return false;
  }
  return true;
}

// Links every system dictionary into the user directory, where no entry
// of its name exists yet; all of it best-effort.
void link_system_dictionaries(int user_fd, const Owner& owner) {
  UniqueDir listing(opendir(systemdic_dir));
  if (!listing) return;
  size_t base = strnlen(systemdic_dir, PATH_BUFFER_SIZE);
  while (const dirent* entry = readdir(listing.get())) {
    if (is_dot_entry(entry->d_name) || !qualifies_for_link(entry->d_name)) continue;
    size_t length = strlen(entry->d_name);
    if (base + length >= PATH_BUFFER_SIZE) continue;
    char target[PATH_BUFFER_SIZE];
    memcpy(target, systemdic_dir, base);
    memcpy(target + base, entry->d_name, length + 1);
    symlink_owned_at(target, user_fd, entry->d_name, &owner);
  }
}

// Fills the user directory open at user_fd (-1: it could not be opened)
// from the originals and the system dictionaries and syncs it. fresh: the
// directory was just made and is not yet the owner's; it is given to the
// owner once filled, so no one but this process writes to it meanwhile.
ResultCode fill_user_dir(int user_fd, const Owner& owner, bool fresh) {
  UniqueFd original_fd(open(original_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!original_fd) return MNG_ERR_FILE;
  if (user_fd < 0) return MNG_ERR_DIR;
  if (!fresh) remove_leftover_temporaries(user_fd);
  bool copied = copy_originals(std::move(original_fd), user_fd, owner, fresh);
  if (copied) link_system_dictionaries(user_fd, owner);
  if (copied && fresh) (void)!fchown(user_fd, owner.uid, owner.gid);
  // The copies, the links, the directory and its own entry in users_dir
  // reach the disk before the user does. One sync of the file system they
  // share costs one commit, where a sync of each would cost one apiece.
  bool synced = syncfs(user_fd) == 0;
  return copied && synced ? MNG_OK : MNG_ERR_DIR;
}

}  // namespace

ResultCode user_dir_create(const char* name, const char* dir) {
  if (name == nullptr || dir == nullptr) return MNG_ERR_PARAM;
  Owner owner = user_owner(name);
  UniqueFd user_fd;
  DirEntry made;
  ResultCode result = open_user_dir(name, dir, owner, Make::REUSE, &user_fd, &made);
  if (result != MNG_OK) return result;
  return fill_user_dir(user_fd.get(), owner, false);
}

ResultCode user_dir_create_staged(const char* name, DirEntry* staged) {
  if (name == nullptr || staged == nullptr) return MNG_ERR_PARAM;
  staged->parent.reset();
  staged->name.clear();
  char path[PATH_BUFFER_SIZE];
  if (user_dir_path(name, path) == 0) return MNG_ERR_FILE;
  DirEntry entry;
  if (!dir_entry_open(path, &entry)) {
    mkdir(users_dir, USERS_DIR_MODE);
    if (!dir_entry_open(path, &entry)) return MNG_ERR_DIR;
  }
  struct stat st;
  // The directory is the key: whatever holds the name keeps it.
  if (fstatat(entry.parent.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return MNG_ERR_EXISTS;
  // Made under a name of the service's own, so that a crash before the
  // commit leaves something start-up recognises as an unfinished add.
  // A name too long for that, or every slot taken (by what, nothing may
  // tell), is made in place.
  std::string made;
  for (int slot = 0; slot < STAGING_SLOTS && made.empty(); ++slot) {
    std::string name = user_dir_staging_name(ADD_STAGING_PREFIX, slot, entry.name);
    if (user_dir_record_name(name).size() > NAME_MAX) break;
    if (mkdirat(entry.parent.get(), name.c_str(), USER_DIR_MODE) == 0) {
      // Recorded before anything is put in it: a crash that leaves it
      // holding anything leaves its record too (the users' directory's
      // entries reach the disk together at the fill's sync).
      if (user_dir_record_staged(entry.parent.get(), name)) {
        made = name;
      } else {
        unlinkat(entry.parent.get(), name.c_str(), AT_REMOVEDIR);
        break;
      }
    } else if (errno != EEXIST) {
      break;
    }
  }
  if (made.empty()) {
    made = entry.name;
    if (mkdirat(entry.parent.get(), made.c_str(), USER_DIR_MODE) != 0) {
      return errno == EEXIST ? MNG_ERR_EXISTS : MNG_ERR_DIR;
    }
  }
  bool staging = made != entry.name;
  DirEntry mine{std::move(entry.parent), made};
  UniqueFd user_fd = dir_entry_open_dir(mine);
  ResultCode result = fill_user_dir(user_fd.get(), user_owner(name), true);
  // What this call made is no one else's: a failed fill takes it back, so
  // that it neither blocks a later add nor stays as a leftover.
  if (result != MNG_OK) {
    bool removed = user_fd ? user_dir_remove_at(std::move(user_fd), mine) == MNG_OK
                           : unlinkat(mine.parent.get(), mine.name.c_str(), AT_REMOVEDIR) == 0;
    if (removed && staging) user_dir_drop_record(mine.parent.get(), mine.name);
    return result;
  }
  *staged = std::move(mine);
  return MNG_OK;
}

ResultCode user_dir_commit_staged(const char* name, const DirEntry& staged) {
  char path[PATH_BUFFER_SIZE];
  if (name == nullptr || !staged.parent || user_dir_path(name, path) == 0) return MNG_ERR_PARAM;
  std::string final_name(path, strlen(path) - 1);
  final_name.erase(0, final_name.rfind('/') + 1);
  if (staged.name == final_name) return MNG_OK;
  if (renameat2(staged.parent.get(), staged.name.c_str(), staged.parent.get(), final_name.c_str(),
                RENAME_NOREPLACE) != 0) {
    return MNG_ERR_DIR;
  }
  // The new name reaches the disk before the add is acknowledged; until
  // it has, the record stays, so that start-up can still give the name.
  if (!user_dir_sync_entries(staged.parent.get())) return MNG_ERR_DIR;
  user_dir_drop_record(staged.parent.get(), staged.name);
  return MNG_OK;
}

void user_dir_discard_staged(const DirEntry& staged) {
  if (!staged.parent) return;
  UniqueFd fd = dir_entry_open_dir(staged);
  if (fd && user_dir_remove_at(std::move(fd), staged) == MNG_OK) {
    user_dir_drop_record(staged.parent.get(), staged.name);
  }
}

ResultCode user_dir_create_new(const char* name) {
  DirEntry staged;
  ResultCode result = user_dir_create_staged(name, &staged);
  if (result != MNG_OK) return result;
  result = user_dir_commit_staged(name, staged);
  if (result != MNG_OK) user_dir_discard_staged(staged);
  return result;
}

ResultCode user_dir_refill_at(int dir_fd, const char* name) {
  if (name == nullptr || dir_fd < 0) return MNG_ERR_PARAM;
  Owner owner = user_owner(name);
  // An existing directory is given to the owner again, as it is reused.
  (void)!fchown(dir_fd, owner.uid, owner.gid);
  return fill_user_dir(dir_fd, owner, false);
}
