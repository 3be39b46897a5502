#include "userdir/dir_rule.h"

#include <sys/stat.h>

#include <cstring>

#include "base/paths.h"
#include "userdir/userdir.h"

namespace {

constexpr const char SLASH_CODE[] = "%2f";
constexpr size_t SLASH_CODE_SIZE = 3;
// Past this many escapes only the first two and the last two are varied:
// the rest lie between the bytes a bucket hash reads.
constexpr size_t ESCAPES_ALL_VARIED = 4;

enum class PathFault { NONE, RELATIVE, DOT_DOT, LINE_BREAK, TOO_LONG };

// The users' directory as set at start-up, or its fixed path before that
// (the tool reads stored directories without a start-up).
std::string users_base() { return users_dir[0] != '\0' ? users_dir : USERS_DIR; }

// stored with repeated "/" and "." components dropped and a "/" at its end.
PathFault canonical_path(const char* stored, std::string* out) {
  out->clear();
  if (stored[0] != '/') return PathFault::RELATIVE;
  std::string path = "/";
  for (const char* p = stored; *p != '\0';) {
    while (*p == '/') ++p;
    const char* end = p;
    while (*end != '\0' && *end != '/') {
      if (*end == '\n') return PathFault::LINE_BREAK;
      ++end;
    }
    size_t length = static_cast<size_t>(end - p);
    if (length == 2 && p[0] == '.' && p[1] == '.') return PathFault::DOT_DOT;
    if (length > 0 && !(length == 1 && p[0] == '.')) {
      path.append(p, length);
      path += '/';
    }
    p = end;
  }
  if (path.size() >= static_cast<size_t>(PATH_BUFFER_SIZE)) return PathFault::TOO_LONG;
  *out = path;
  return PathFault::NONE;
}

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

struct Reserved {
  std::string path;   // canonical, ending in "/"
  const char* words;  // what it is, for a reason
  bool inside_too;    // nothing inside it may be a user's either
};

// The directories of the file system's own hierarchy: no user's directory
// is one of them or above one; inside those marked, none lies either.
constexpr struct {
  const char* path;
  bool inside_too;
} HIERARCHY[] = {
    {"/etc/", false},       {"/usr/", true},        {"/bin/", false},       {"/sbin/", false},
    {"/lib/", false},       {"/lib32/", false},     {"/lib64/", false},     {"/libx32/", false},
    {"/boot/", false},      {"/dev/", true},        {"/proc/", true},       {"/sys/", true},
    {"/run/", false},       {"/var/", false},       {"/tmp/", false},       {"/root/", false},
    {"/home/", false},      {"/srv/", false},       {"/opt/", false},       {"/mnt/", false},
    {"/media/", false},     {"/var/backups/", false}, {"/var/cache/", false}, {"/var/crash/", false},
    {"/var/games/", false}, {"/var/lib/", false},   {"/var/local/", false}, {"/var/lock/", false},
    {"/var/log/", false},   {"/var/mail/", false},  {"/var/opt/", false},   {"/var/run/", false},
    {"/var/spool/", false}, {"/var/tmp/", false},
};
constexpr const char HIERARCHY_WORDS[] = "a directory of the file system's hierarchy";

// The directories of the service itself, then those of the file system's
// hierarchy. No user may have one of them or a directory above one
// (delete would empty it, prepare write into it), nor, except for the
// users' directory, one inside those marked.
std::vector<Reserved> reserved_dirs() {
  std::string run_dir = std::string(RUN_DIR) + "/";
  std::vector<Reserved> dirs = {
      {users_base(), "the users' directory", false},
      {SYSTEM_DIR, "the database's directory", true},
      {SHARE_DIR, "the installed shared files", true},
      {LIB_SERVER_DIR, "the server library directory", true},
      {run_dir, "the daemon's run directory", true},
      {original_dir[0] != '\0' ? original_dir : ORIGINAL_DIR, "the originals", true},
      {systemdic_dir[0] != '\0' ? systemdic_dir : SYSTEMDIC_DIR, "the system dictionaries", true},
  };
  for (const auto& dir : HIERARCHY) dirs.push_back({dir.path, HIERARCHY_WORDS, dir.inside_too});
  return dirs;
}

std::string said(const char* relation, const std::string& words, const std::string& path) {
  return std::string("it ") + relation + words + " (" + path + ")";
}

}  // namespace

int user_dir_canonical(const char* name, const char* stored_dir, char* out) {
  if (out == nullptr) return 0;
  out[0] = '\0';
  if (name == nullptr || name[0] == '\0') return 0;
  if (stored_dir == nullptr || stored_dir[0] == '\0') return user_dir_path(name, out);
  // The default directory as a lookup gives it is canonical already, and
  // may hold any byte the name holds.
  int length = user_dir_path(name, out);
  if (length > 0 && strcmp(out, stored_dir) == 0) return length;
  out[0] = '\0';
  std::string path;
  if (canonical_path(stored_dir, &path) != PathFault::NONE) return 0;
  memcpy(out, path.c_str(), path.size() + 1);
  return static_cast<int>(path.size());
}

bool user_dir_stored_allowed(const char* stored_dir, std::string* reason) {
  std::string why;
  std::string path;
  switch (stored_dir == nullptr ? PathFault::RELATIVE : canonical_path(stored_dir, &path)) {
    case PathFault::RELATIVE: why = "it is not an absolute path"; break;
    case PathFault::DOT_DOT: why = "it holds a \"..\" component"; break;
    case PathFault::LINE_BREAK: why = "it holds a line break"; break;
    case PathFault::TOO_LONG: why = "it is longer than a path may be"; break;
    case PathFault::NONE: break;
  }
  if (why.empty()) {
    const std::string users = users_base();
    for (const Reserved& dir : reserved_dirs()) {
      if (path == dir.path) {
        why = said("is ", dir.words, dir.path);
      } else if (starts_with(dir.path, path)) {
        why = said("lies above ", dir.words, dir.path);
      } else if (dir.inside_too && starts_with(path, dir.path)) {
        why = said("lies inside ", dir.words, dir.path);
      }
      if (!why.empty()) break;
    }
    if (why.empty() && starts_with(path, users)) {
      size_t slash = path.find('/', users.size());
      if (slash + 1 != path.size()) {
        why = "it lies inside " + path.substr(0, slash + 1) +
              ", a directory of the users' directory that another name may have";
      }
    }
  }
  if (reason != nullptr) *reason = why;
  return why.empty();
}

bool user_dir_allowed(const char* name, const char* dir, std::string* reason) {
  char default_dir[PATH_BUFFER_SIZE];
  if (name != nullptr && dir != nullptr && user_dir_path(name, default_dir) > 0 &&
      strcmp(default_dir, dir) == 0) {
    if (reason != nullptr) reason->clear();
    return true;
  }
  return user_dir_stored_allowed(dir, reason);
}

bool user_dir_in_users_dir(const char* canonical) {
  if (canonical == nullptr) return false;
  const std::string users = users_base();
  const std::string path = canonical;
  if (!starts_with(path, users) || path.size() <= users.size() + 1) return false;
  // One component after users_dir, ended by the only further "/".
  return path.find('/', users.size()) == path.size() - 1 && path.compare(users.size(), 2, "./") != 0 &&
         path.compare(users.size(), 3, "../") != 0;
}

void user_dir_spellings(const char* name, std::vector<std::string>* out) {
  out->clear();
  if (name == nullptr || *name == '\0') return;
  std::vector<char> encoded(static_cast<size_t>(user_dir_encode(name, nullptr)) + 1);
  user_dir_encode(name, encoded.data());
  const std::string dirname(encoded.data());
  if (dirname == "%2e" || dirname == "%2e%2e") {
    *out = {dirname == "%2e" ? "." : "..", dirname};
    return;
  }
  // Each "%2f" of the directory name is a "/" of the name or the three
  // bytes themselves; no other byte of any spelling differs.
  std::vector<size_t> escapes;
  for (size_t at = dirname.find(SLASH_CODE); at != std::string::npos;
       at = dirname.find(SLASH_CODE, at + SLASH_CODE_SIZE)) {
    escapes.push_back(at);
  }
  std::vector<size_t> varied;
  for (size_t i = 0; i < escapes.size(); ++i) {
    if (escapes.size() <= ESCAPES_ALL_VARIED || i < 2 || i + 2 >= escapes.size()) varied.push_back(i);
  }
  for (unsigned mask = 0; mask < 1u << varied.size(); ++mask) {
    std::string spelled;
    size_t from = 0;
    for (size_t i = 0, v = 0; i < escapes.size(); ++i) {
      bool slash = v < varied.size() && varied[v] == i && (mask & (1u << v++)) != 0;
      spelled.append(dirname, from, escapes[i] - from);
      spelled += slash ? "/" : SLASH_CODE;
      from = escapes[i] + SLASH_CODE_SIZE;
    }
    spelled.append(dirname, from, std::string::npos);
    out->push_back(spelled);
  }
}

std::vector<ReservedPlace> reserved_places() {
  std::vector<ReservedPlace> places;
  std::vector<DirPlace> walked;  // the service's directories share most of their way up
  const std::string users = users_base();
  for (const Reserved& dir : reserved_dirs()) {
    ReservedPlace place{DirPlace(), dir.path, dir.words, dir.inside_too, dir.path == users};
    if (dir.words != HIERARCHY_WORDS) {
      if (dir_place_of_service_path(dir.path.c_str(), &place.place, &walked)) {
        walked.push_back(place.place);
        places.push_back(std::move(place));
      }
      continue;
    }
    // A directory of the hierarchy needs its identity alone: what lies
    // above one is "/" or another of them.
    struct stat st;
    if (stat(dir.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      place.place.chain.push_back(DirId{st.st_dev, st.st_ino});
      places.push_back(std::move(place));
    }
  }
  return places;
}

bool user_dir_place_allowed(const DirPlace& place, const std::vector<ReservedPlace>& reserved,
                            std::string* reason) {
  std::string why;
  if (place.chain.empty()) why = "it cannot be examined";
  for (size_t i = 0; i < reserved.size() && why.empty(); ++i) {
    const ReservedPlace& dir = reserved[i];
    const std::string path = dir.path.empty() ? "" : " (" + dir.path + ")";
    if (dir_place_same(place, dir.place)) {
      why = "it is " + dir.words + path;
    } else if (dir_place_inside(dir.place, place)) {
      why = "it lies above " + dir.words + path;
    } else if (dir.users && dir_place_inside(place, dir.place) && !dir_place_direct_entry(place, dir.place)) {
      why = "it lies inside a directory of the users' directory" + path + " that another name may have";
    } else if (dir.inside_too && dir_place_inside(place, dir.place)) {
      why = "it lies inside " + dir.words + path;
    }
  }
  if (why.empty() && place.exists() && place.mount_root) why = "it is a mount point";
  // A direct entry of the users' directory is spared the look at every
  // mount: delete and prepare never reach below its own entries.
  const DirPlace* users = users_place(reserved);
  bool direct_entry = users != nullptr && dir_place_direct_entry(place, *users);
  if (why.empty() && !direct_entry && dir_place_above_mount(place, mount_points())) {
    why = "it lies above a mount point";
  }
  if (reason != nullptr) *reason = why;
  return why.empty();
}

const DirPlace* users_place(const std::vector<ReservedPlace>& reserved) {
  for (const ReservedPlace& dir : reserved) {
    if (dir.users) return &dir.place;
  }
  return nullptr;
}
