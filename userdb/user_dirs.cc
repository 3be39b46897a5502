#include "userdb/user_dirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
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

std::vector<DirClash> udb_dir_clashes(const std::vector<DirUser>& users, const std::string& users_dir) {
  std::vector<DirClash> clashes;
  std::map<std::string, size_t> owner;  // plain form -> first user with it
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
    const std::string key = canonical(user, users_dir);
    if (key.empty()) {
      clashes.push_back({i, i, who + " has no canonical form"});
      continue;
    }
    // The same directory, one above it or one inside it: walk the
    // directory's own ancestors, then the first key at or after it.
    bool clashed = false;
    for (size_t slash = key.find('/', 1); slash != std::string::npos && !clashed;
         slash = key.find('/', slash + 1)) {
      auto found = owner.find(key.substr(0, slash + 1));
      if (found == owner.end()) continue;
      const std::string& other = users[found->second].name;
      clashes.push_back({i, found->second,
                         who +
                             (slash + 1 == key.size() ? " is also the directory of user "
                                                      : " lies inside the directory of user ") +
                             quoted_name(other)});
      clashed = true;
    }
    auto below = owner.lower_bound(key);
    if (!clashed && below != owner.end() && within(below->first, key)) {
      clashes.push_back(
          {i, below->second, who + " holds the directory of user " + quoted_name(users[below->second].name)});
      clashed = true;
    }
    if (!clashed) owner.emplace(key, i);
  }
  return clashes;
}

std::vector<std::string> udb_stray_dirs(const std::string& users_dir, const std::vector<DirUser>& users) {
  std::set<std::string> owned;
  for (const DirUser& user : users) owned.insert(canonical(user, users_dir));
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
    if (owned.count(dir) == 0) strays.push_back(dir);
  }
  std::sort(strays.begin(), strays.end());
  return strays;
}
