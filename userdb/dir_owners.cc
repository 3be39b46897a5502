#include "userdb/user_dirs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/paths.h"
#include "base/safe_fs.h"
#include "base/unique_fd.h"
#include "userdir/dir_place.h"
#include "userdb/header.h"
#include "userdb/lookup.h"
#include "userdb/record.h"
#include "userdir/dir_rule.h"
#include "userdir/userdir.h"

namespace {

constexpr size_t SCAN_CHUNK = 65536;

using Positions = std::set<uint32_t>;

// Checks each user of bucket other than name: one without a stored
// directory by whether its default directory is among defaults, one with
// by whether its directory's position is among stored.
// MNG_ERR_NOUSER when none has dir.
ResultCode search_bucket(FILE* stream, int bucket, const char* name, const std::set<std::string>& defaults,
                         const Positions& stored, std::string* other) {
  std::vector<std::string> names;
  std::vector<uint32_t> dir_pos;
  if (udb_bucket_users(stream, bucket, &names, &dir_pos) != MNG_OK) return MNG_ERR_FILE;
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) continue;
    bool shares = false;
    if (dir_pos[i] != 0) {
      shares = stored.count(dir_pos[i]) != 0;
    } else {
      char path[PATH_BUFFER_SIZE];
      shares = user_dir_path(names[i].c_str(), path) > 0 && defaults.count(path) != 0;
    }
    if (shares) {
      if (other != nullptr) *other = names[i];
      return MNG_ERR_EXISTS;
    }
  }
  return MNG_ERR_NOUSER;
}

// True when the directories at a and b are one, or one holds the other.
bool related(const DirPlace& a, const DirPlace& b) {
  return dir_place_same(a, b) || dir_place_inside(a, b) || dir_place_inside(b, a);
}

// The positions of the path-info file whose directory is dir in any
// spelling, or (place not null) is, holds or lies inside the directory at
// place however it is reached, into *out; a missing file holds none.
// MNG_OK or MNG_ERR_FILE on a read error.
ResultCode pathinfo_positions(const char* dir, const DirPlace* place, Positions* out) {
  // Those to be placed are placed once the file is closed: a request has
  // few descriptors to spare, and a walk takes three.
  std::vector<std::pair<uint32_t, std::string>> to_place;
  {
    UniqueFd fd(open_noatime(pathinfo_path, O_RDONLY));
    if (!fd) return errno == ENOENT ? MNG_OK : MNG_ERR_FILE;
    std::vector<char> chunk(SCAN_CHUNK);
    std::string entry;
    bool overlong = false;
    off_t pos = PDB_HEADER_SIZE;
    off_t entry_pos = pos;
    for (bool more = true; more;) {
      ssize_t got = pread_full(fd.get(), chunk.data(), chunk.size(), pos);
      if (got < 0) return MNG_ERR_FILE;
      for (ssize_t i = 0; i < got; ++i) {
        char c = chunk[static_cast<size_t>(i)];
        if (c != '\0') {
          // No directory is longer than a path buffer: past that, on to the NUL.
          if (entry.size() < static_cast<size_t>(PATH_BUFFER_SIZE)) {
            entry += c;
          } else {
            overlong = true;
          }
          continue;
        }
        char canonical[PATH_BUFFER_SIZE];
        if (!overlong && user_dir_canonical("-", entry.c_str(), canonical) > 0) {
          if (strcmp(canonical, dir) == 0) {
            out->insert(static_cast<uint32_t>(entry_pos));
          } else if (place != nullptr) {
            to_place.emplace_back(static_cast<uint32_t>(entry_pos), canonical);
          }
        }
        entry.clear();
        overlong = false;
        entry_pos = pos + i + 1;
      }
      more = got == static_cast<ssize_t>(chunk.size());
      pos += got;
    }
  }
  for (const auto& [entry_pos, canonical] : to_place) {
    DirPlace stored;
    if (dir_place_of_path(canonical.c_str(), &stored) && related(stored, *place)) out->insert(entry_pos);
  }
  return MNG_OK;
}

// The default directory (users_dir and an entry) that the directory at
// place is, however it was reached: the entry of users_dir that it is (or
// would be, once made). A user's default directory is opened without
// following its last component, so an entry that is a link is no one's
// directory; one deeper, or above users_dir, the rule refuses.
std::set<std::string> related_defaults(const DirPlace& place) {
  std::set<std::string> found;
  UniqueFd users(open(users_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat users_st;
  if (!users || fstat(users.get(), &users_st) != 0) return found;
  const DirId users_id{users_st.st_dev, users_st.st_ino};
  if (!place.exists()) {
    if (place.chain[0] == users_id && place.rest.find('/') + 1 == place.rest.size()) {
      found.insert(std::string(users_dir) + place.rest);
    }
    return found;
  }
  if (place.chain.size() < 2 || !(place.chain[1] == users_id)) return found;
  // The kernel names the entry; its identity confirms it.
  std::string entry = place.real.substr(place.real.rfind('/') + 1);
  struct stat st;
  if (!entry.empty() && fstatat(users.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      DirId{st.st_dev, st.st_ino} == place.chain[0]) {
    found.insert(std::string(users_dir) + entry + "/");
    return found;
  }
  // No path from the kernel: the entry of that inode, looked for.
  UniqueDir listing = open_listing(std::move(users));
  while (listing) {
    const dirent* e = readdir(listing.get());
    if (e == nullptr) break;
    if (e->d_ino != place.chain[0].ino || is_dot_entry(e->d_name)) continue;
    if (fstatat(dirfd(listing.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        DirId{st.st_dev, st.st_ino} == place.chain[0]) {
      found.insert(std::string(users_dir) + e->d_name + "/");
      break;
    }
  }
  return found;
}

}  // namespace

ResultCode udb_dir_other_user(FILE* stream, const char* name, const char* dir, const DirPlace* place,
                              std::string* other) {
  if (stream == nullptr || dir == nullptr) return MNG_ERR_PARAM;
  const bool anyone = name == nullptr;
  if (anyone) name = "";
  if (place != nullptr && place->chain.empty()) place = nullptr;
  Positions stored;
  if (pathinfo_positions(dir, place, &stored) != MNG_OK) return MNG_ERR_FILE;
  std::set<std::string> defaults = {dir};
  if (place != nullptr) defaults.merge(related_defaults(*place));
  if (!stored.empty() && !anyone) {
    // The user's own stored directory is no other user's.
    UserRecord record{};
    ResultCode status = MNG_ERR_FILE;
    if (udb_lookup(stream, name, &record, &status, nullptr, nullptr) != 0) stored.erase(record.dir_pos);
    if (status != MNG_OK && status != MNG_ERR_NOUSER) return MNG_ERR_FILE;
  }
  // Users with a stored directory lie anywhere: when one may have dir,
  // every bucket is searched, else only those of the names whose default
  // directory it is, and none when name is the only one.
  std::set<int> buckets;
  if (!stored.empty()) {
    for (int bucket = 0; bucket < UDB_BUCKETS; ++bucket) buckets.insert(bucket);
  } else {
    for (const std::string& path : defaults) {
      std::vector<std::string> names = default_dir_names(path.c_str());
      if (defaults.size() == 1 && names.size() == 1 && names.front() == name) return MNG_OK;
      for (const std::string& spelling : names) buckets.insert(udb_hash(spelling.c_str()));
    }
  }
  for (int bucket : buckets) {
    ResultCode searched = search_bucket(stream, bucket, name, defaults, stored, other);
    if (searched != MNG_ERR_NOUSER) return searched;
  }
  return MNG_OK;
}

std::vector<std::string> default_dir_names(const char* dir) {
  std::vector<std::string> names;
  if (!user_dir_in_users_dir(dir)) return names;
  std::string component(dir, strlen(dir) - 1);
  component.erase(0, component.rfind('/') + 1);
  std::vector<char> spelled(component.size() + 1);
  user_dir_decode(component.c_str(), spelled.data());
  std::vector<std::string> spellings;
  user_dir_spellings(spelled.data(), &spellings);
  for (const std::string& spelling : spellings) {
    char path[PATH_BUFFER_SIZE];
    // A decoding that encodes to another name is no user's default directory.
    if (user_dir_path(spelling.c_str(), path) > 0 && strcmp(path, dir) == 0) names.push_back(spelling);
  }
  return names;
}

std::set<int> default_dir_buckets(const char* dir) {
  std::set<int> buckets;
  for (const std::string& name : default_dir_names(dir)) buckets.insert(udb_hash(name.c_str()));
  return buckets;
}

DirVerdict udb_judge_user_dir(FILE* stream, const char* name, const char* dir, JudgedDir* out) {
  *out = JudgedDir();
  if (name == nullptr || dir == nullptr) {
    out->reason = "it has no canonical form";
    return DirVerdict::REFUSED;
  }
  // The text rule first: it refuses the plain spellings without a look.
  if (!user_dir_allowed(name, dir, &out->reason)) return DirVerdict::REFUSED;
  const std::vector<ReservedPlace> reserved = reserved_places();
  bool missing = false;
  bool parent_missing = !dir_entry_open(dir, &out->entry) && errno == ENOENT;
  if (out->entry.parent) out->fd = dir_entry_open_dir(out->entry);
  if (!out->fd) {
    struct stat st;
    bool named = out->entry.parent &&
                 fstatat(out->entry.parent.get(), out->entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    missing = parent_missing || (out->entry.parent && !named && errno == ENOENT);
    if (!missing) {
      out->reason = named && !S_ISDIR(st.st_mode) ? "something other than a directory has its name"
                                                  : "it cannot be reached";
      return DirVerdict::REFUSED;
    }
    if (!dir_place_of_path(dir, &out->place) || !user_dir_place_allowed(out->place, reserved, &out->reason)) {
      if (out->reason.empty()) out->reason = "it cannot be examined";
      return DirVerdict::REFUSED;
    }
  } else if (!dir_place_of_fd(out->fd.get(), &out->place) ||
             !user_dir_place_allowed(out->place, reserved, &out->reason)) {
    if (out->reason.empty()) out->reason = "it cannot be examined";
    return DirVerdict::REFUSED;
  }
  const DirPlace* users = users_place(reserved);
  out->in_users_dir = users != nullptr && dir_place_direct_entry(out->place, *users);
  if (stream != nullptr) {
    ResultCode other = udb_dir_other_user(stream, name, dir, &out->place, &out->other);
    if (other == MNG_ERR_EXISTS) return DirVerdict::SHARED;
    if (other != MNG_OK) return DirVerdict::UNREADABLE;
  }
  return missing ? DirVerdict::MISSING : DirVerdict::OWN;
}
