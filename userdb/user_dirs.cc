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
#include "userdir/userdir.h"

namespace {

// Directories whose loss would take the service with it; the users'
// directory is the caller's (it may hold stored directories).
const char* const PROTECTED[] = {SYSTEM_DIR, SHARE_DIR, LIB_SERVER_DIR};

// True when a is b or lies inside it (both in plain form).
bool within(const std::string& a, const std::string& b) { return a.compare(0, b.size(), b) == 0; }

}  // namespace

bool udb_dir_key(const std::string& dir, std::string* key) {
  if (dir.empty() || dir[0] != '/') return false;
  std::string out = "/";
  for (size_t at = 1; at <= dir.size();) {
    size_t end = dir.find('/', at);
    if (end == std::string::npos) end = dir.size();
    std::string part = dir.substr(at, end - at);
    if (part == "." || part == "..") return false;
    if (!part.empty()) out += part + "/";
    at = end + 1;
  }
  *key = out;
  return true;
}

std::string udb_user_directory(const std::string& name, const std::string& stored,
                               const std::string& users_dir) {
  if (!stored.empty()) return stored;
  std::string encoded(static_cast<size_t>(user_dir_encode(name.c_str(), nullptr)), '\0');
  user_dir_encode(name.c_str(), encoded.data());
  return users_dir + encoded + "/";
}

const char* udb_stored_dir_refusal(const std::string& key, const std::string& users_key) {
  if (key == "/") return "is the root directory";
  if (within(users_key, key)) return key == users_key ? "is the users' directory" : "holds the users' directory";
  for (const char* dir : PROTECTED) {
    if (within(key, dir)) return key == dir ? "is a directory of the service" : "lies inside a directory of the service";
    if (within(dir, key)) return "holds a directory of the service";
  }
  return nullptr;
}

std::vector<DirClash> udb_dir_clashes(const std::vector<DirUser>& users, const std::string& users_dir) {
  std::vector<DirClash> clashes;
  std::string users_key;
  if (!udb_dir_key(users_dir, &users_key)) users_key = USERS_DIR;
  std::map<std::string, size_t> owner;  // plain form -> first user with it
  for (size_t i = 0; i < users.size(); ++i) {
    const DirUser& user = users[i];
    std::string dir = udb_user_directory(user.name, user.stored, users_dir);
    std::string key;
    std::string who = "user " + quoted_name(user.name) + ": directory " + printable(dir);
    if (!udb_dir_key(dir, &key)) {
      clashes.push_back({i, i, who + " is not in plain form (absolute, without \".\" or \"..\")"});
      continue;
    }
    const char* refusal = user.stored.empty() ? nullptr : udb_stored_dir_refusal(key, users_key);
    if (refusal != nullptr) {
      clashes.push_back({i, i, who + " " + refusal});
      continue;
    }
    // The same directory, one above it or one inside it: walk the
    // directory's own ancestors, then the first key at or after it.
    bool clashed = false;
    for (size_t slash = key.find('/', 1); slash != std::string::npos && !clashed; slash = key.find('/', slash + 1)) {
      auto found = owner.find(key.substr(0, slash + 1));
      if (found == owner.end()) continue;
      const std::string& other = users[found->second].name;
      clashes.push_back({i, found->second,
                         who + (slash + 1 == key.size() ? " is also the directory of user "
                                                        : " lies inside the directory of user ") +
                             quoted_name(other)});
      clashed = true;
    }
    auto below = owner.lower_bound(key);
    if (!clashed && below != owner.end() && within(below->first, key)) {
      clashes.push_back({i, below->second,
                         who + " holds the directory of user " + quoted_name(users[below->second].name)});
      clashed = true;
    }
    if (!clashed) owner.emplace(key, i);
  }
  return clashes;
}

std::vector<std::string> udb_stray_dirs(const std::string& users_dir, const std::vector<DirUser>& users) {
  std::set<std::string> owned;
  for (const DirUser& user : users) {
    std::string key;
    if (udb_dir_key(udb_user_directory(user.name, user.stored, users_dir), &key)) owned.insert(key);
  }
  std::vector<std::string> strays;
  std::string base;
  if (!udb_dir_key(users_dir, &base)) return strays;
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
