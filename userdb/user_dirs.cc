#include "userdb/user_dirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "base/paths.h"
#include "base/printable.h"
#include "base/unique_fd.h"
#include "userdir/dir_rule.h"
#include "userdir/userdir.h"

namespace {

// True when a is b or lies inside it (both canonical).
bool within(const std::string& a, const std::string& b) { return a.compare(0, b.size(), b) == 0; }

// The canonical directory of a user, or "" when its stored one has none.
std::string canonical(const DirUser& user, const std::string& users_dir) {
  if (user.stored.empty()) return udb_user_directory(user.name, "", users_dir);
  char out[PATH_BUFFER_SIZE];
  return user_dir_canonical(user.name.c_str(), user.stored.c_str(), out) > 0 ? out : "";
}

}  // namespace

std::string udb_user_directory(const std::string& name, const std::string& stored,
                               const std::string& users_dir) {
  if (!stored.empty()) return stored;
  std::string encoded(static_cast<size_t>(user_dir_encode(name.c_str(), nullptr)), '\0');
  user_dir_encode(name.c_str(), encoded.data());
  return users_dir + encoded + "/";
}

namespace {

// A user's directory as check and restore place it: where it is, or its
// canonical text alone when it cannot be examined.
struct Placed {
  bool placed = false;
  DirPlace place;
  std::string key;  // one directory, one key; a directory inside another extends its key
};

std::string id_key(const DirId& id) {
  return std::to_string(static_cast<unsigned long long>(id.dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(id.ino)) + "/";
}

Placed place_user(const std::string& canonical) {
  Placed p;
  p.placed = dir_place_of_path(canonical.c_str(), &p.place);
  p.key = p.placed ? id_key(p.place.chain[0]) + p.place.rest : "text:" + canonical;
  return p;
}

// The directories strictly above p's own that exist: what p lies inside.
std::vector<DirId> existing_above(const Placed& p) {
  if (!p.placed) return {};
  return std::vector<DirId>(p.place.chain.begin() + (p.place.exists() ? 1 : 0), p.place.chain.end());
}

}  // namespace

std::vector<DirClash> udb_dir_clashes(const std::vector<DirUser>& users, const std::string& users_dir) {
  std::vector<DirClash> clashes;
  const std::vector<ReservedPlace> reserved = reserved_places();
  std::map<std::string, size_t> owner;  // key -> first user with it
  std::map<std::string, size_t> above;  // key of an existing directory -> a user inside it
  for (size_t i = 0; i < users.size(); ++i) {
    const DirUser& user = users[i];
    std::string dir = udb_user_directory(user.name, user.stored, users_dir);
    std::string who = "user " + quoted_name(user.name) + ": directory " + printable(dir);
    std::string reason;
    if (!user.stored.empty() && !user_dir_stored_allowed(user.stored.c_str(), &reason)) {
      clashes.push_back({i, i,
                         "user " + quoted_name(user.name) + " may not have the directory " + printable(dir) +
                             ": " + reason});
      continue;
    }
    const std::string text = canonical(user, users_dir);
    if (text.empty()) {
      clashes.push_back({i, i, who + " has no canonical form"});
      continue;
    }
    const Placed p = place_user(text);
    // Judged by what the path leads to: a stored directory through a link.
    if (p.placed && !user.stored.empty() && !user_dir_place_allowed(p.place, reserved, &reason)) {
      clashes.push_back({i, i,
                         "user " + quoted_name(user.name) + " may not have the directory " + printable(dir) +
                             ": " + reason + ", however it is spelled"});
      continue;
    }
    // The same directory, or one of its ancestors (existing ones by their
    // identity, those still to be made by the components of the key).
    const char* relation = nullptr;
    size_t other = 0;
    auto same = owner.find(p.key);
    if (same != owner.end()) {
      relation = " is also the directory of user ";
      other = same->second;
    }
    for (const DirId& id : existing_above(p)) {
      if (relation != nullptr) break;
      auto found = owner.find(id_key(id));
      if (found != owner.end()) {
        relation = " lies inside the directory of user ";
        other = found->second;
      }
    }
    for (size_t slash = p.key.find('/'); relation == nullptr && slash + 1 < p.key.size();
         slash = p.key.find('/', slash + 1)) {
      auto found = owner.find(p.key.substr(0, slash + 1));
      if (found != owner.end()) {
        relation = " lies inside the directory of user ";
        other = found->second;
      }
    }
    // One that holds an earlier user's: it is an ancestor of that one's,
    // or a prefix of a key still to be made.
    if (relation == nullptr && p.placed && p.place.exists()) {
      auto found = above.find(p.key);
      if (found != above.end()) {
        relation = " holds the directory of user ";
        other = found->second;
      }
    }
    auto below = owner.lower_bound(p.key);
    if (relation == nullptr && below != owner.end() && below->first != p.key && within(below->first, p.key)) {
      relation = " holds the directory of user ";
      other = below->second;
    }
    if (relation != nullptr) {
      clashes.push_back({i, other, who + relation + quoted_name(users[other].name)});
      continue;
    }
    owner.emplace(p.key, i);
    for (const DirId& id : existing_above(p)) above.emplace(id_key(id), i);
  }
  return clashes;
}

std::vector<std::string> udb_stray_dirs(const std::string& users_dir, const std::vector<DirUser>& users) {
  std::set<std::string> owned;
  std::set<std::pair<dev_t, ino_t>> owned_ids;
  for (const DirUser& user : users) {
    std::string text = canonical(user, users_dir);
    owned.insert(text);
    // A user's directory reached through a link is that user's, however
    // its path is spelled.
    DirPlace place;
    if (!text.empty() && dir_place_of_path(text.c_str(), &place) && place.exists()) {
      owned_ids.insert({place.chain[0].dev, place.chain[0].ino});
    }
  }
  std::vector<std::string> strays;
  const std::string& base = users_dir;
  UniqueFd fd(open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  UniqueDir listing = open_listing(std::move(fd));
  if (!listing) return strays;
  while (const dirent* entry = readdir(listing.get())) {
    if (is_dot_entry(entry->d_name)) continue;
    struct stat st;
    if (fstatat(dirfd(listing.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
      continue;
    }
    std::string dir = base + entry->d_name + "/";
    if (owned.count(dir) != 0 || owned_ids.count({st.st_dev, st.st_ino}) != 0) continue;
    // A user's directory that a crash left under a staging name is the
    // user's still: start-up gives it its name again.
    bool is_add = false;
    const std::string target = user_dir_staged_entry(entry->d_name, &is_add);
    struct stat target_st;
    bool staged_for_user = !target.empty() && owned.count(base + target + "/") != 0 &&
                           fstatat(dirfd(listing.get()), target.c_str(), &target_st, AT_SYMLINK_NOFOLLOW) != 0;
    if (!staged_for_user) strays.push_back(dir);
  }
  std::sort(strays.begin(), strays.end());
  return strays;
}
