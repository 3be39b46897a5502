#include "userdir/dir_place.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "base/dir_entry.h"
#include "base/paths.h"
#include "base/safe_fs.h"

namespace {

// No real path is deeper: a walk this long is a loop or a fault.
constexpr size_t CHAIN_MAX = PATH_BUFFER_SIZE / 2;
constexpr size_t MOUNTINFO_MAX = 1 << 20;
constexpr size_t MOUNTS_MAX = 4096;

DirId id_of(const struct stat& st) { return DirId{st.st_dev, st.st_ino}; }

// True when the directory open at fd is the root of a mount; its parent's
// device tells where the kernel does not.
bool is_mount_root(int fd, const struct stat& st, const struct stat& parent) {
#ifdef STATX_ATTR_MOUNT_ROOT
  struct statx sx;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &sx) == 0 &&
      (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
#endif
  return st.st_dev != parent.st_dev;
}

// Splits a canonical absolute path into its components.
std::vector<std::string> components(const char* path) {
  std::vector<std::string> parts;
  for (const char* p = path; *p != '\0';) {
    while (*p == '/') ++p;
    const char* end = p;
    while (*end != '\0' && *end != '/') ++end;
    if (end != p) parts.emplace_back(p, static_cast<size_t>(end - p));
    p = end;
  }
  return parts;
}

std::string joined(const std::vector<std::string>& parts, size_t count) {
  std::string path = "/";
  for (size_t i = 0; i < count; ++i) path += parts[i] + "/";
  return path;
}

constexpr int LINKS_MAX = 40;

// The place of path: opened by open_dir, else its nearest existing
// ancestor (only a missing component moves the search up). A link that
// leads nowhere yet is followed by its text, so that what it will lead to
// once its target is made is what is judged.
bool place_of(const char* path, UniqueFd (*open_dir)(const char*), DirPlace* out, bool judged,
              const std::vector<DirPlace>* known, int links = 0) {
  *out = DirPlace();
  if (path == nullptr || path[0] != '/') return false;
  std::vector<std::string> parts = components(path);
  for (size_t count = parts.size() + 1; count-- > 0;) {
    std::string prefix = joined(parts, count);
    UniqueFd fd = open_dir(prefix.c_str());
    if (!fd) {
      if (errno != ENOENT || count == 0) return false;
      char target[PATH_BUFFER_SIZE];
      std::string entry = prefix.substr(0, prefix.size() - 1);
      ssize_t length = readlink(entry.c_str(), target, sizeof target - 1);
      if (length <= 0) continue;
      if (++links > LINKS_MAX) return false;
      target[length] = '\0';
      std::string followed = target[0] == '/' ? std::string(target) : joined(parts, count - 1) + target;
      for (size_t i = count; i < parts.size(); ++i) followed += "/" + parts[i];
      // A ".." in a link's text is the file system's to resolve: judged
      // at the link's parent, from where it leads.
      if (followed.find("/../") != std::string::npos || followed.size() >= static_cast<size_t>(PATH_BUFFER_SIZE)) {
        return false;
      }
      return place_of(followed.c_str(), open_dir, out, judged, known, links);
    }
    if (!dir_place_of_fd(fd.get(), out, judged, known)) return false;
    for (size_t i = count; i < parts.size(); ++i) out->rest += parts[i] + "/";
    if (!out->rest.empty()) out->mount_root = false;
    return true;
  }
  return false;
}

UniqueFd open_trusted(const char* path) { return open_dir_trusted(path); }

UniqueFd open_following(const char* path) {
  return UniqueFd(open(path, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
}

// A mount point as /proc/self/mountinfo writes it: space, tab, line break
// and backslash as three octal digits after a backslash.
std::string unescaped(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    bool octal = field[i] == '\\';
    for (size_t k = 1; k <= 3 && octal; ++k) octal = i + k < field.size() && field[i + k] >= '0' && field[i + k] <= '7';
    if (!octal) {
      out += field[i];
      continue;
    }
    out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
    i += 3;
  }
  return out;
}

}  // namespace

bool dir_place_of_fd(int fd, DirPlace* out, bool judged, const std::vector<DirPlace>* known) {
  *out = DirPlace();
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  out->chain.push_back(id_of(st));
  if (judged) {
    char link[64];
    char real[PATH_BUFFER_SIZE];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t length = readlink(link, real, sizeof real - 1);
    if (length > 0 && real[0] == '/') out->real.assign(real, static_cast<size_t>(length));
  }
  // Two descriptors at most at any time: a request has few to spare.
  UniqueFd current;
  while (out->chain.size() < CHAIN_MAX) {
    UniqueFd parent(openat(current ? current.get() : fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat parent_st;
    if (!parent || fstat(parent.get(), &parent_st) != 0) return false;
    if (!current && judged) out->mount_root = is_mount_root(fd, st, parent_st);
    // "/" is its own parent.
    if (id_of(parent_st) == out->chain.back()) return true;
    // The rest of the way is known when a place walked before passes here.
    for (size_t k = 0; known != nullptr && k < known->size(); ++k) {
      const std::vector<DirId>& chain = (*known)[k].chain;
      for (size_t i = 0; i < chain.size(); ++i) {
        if (chain[i] == id_of(parent_st)) {
          out->chain.insert(out->chain.end(), chain.begin() + static_cast<long>(i), chain.end());
          return out->chain.size() <= CHAIN_MAX;
        }
      }
    }
    out->chain.push_back(id_of(parent_st));
    current = std::move(parent);
  }
  return false;
}

UniqueFd user_dir_open(const char* path) {
  DirEntry entry;
  if (!dir_entry_open(path, &entry)) return UniqueFd();
  return dir_entry_open_dir(entry);
}

bool dir_place_of_path(const char* path, DirPlace* out) {
  return place_of(path, open_trusted, out, true, nullptr);
}

bool dir_place_of_service_path(const char* path, DirPlace* out, const std::vector<DirPlace>* known) {
  return place_of(path, open_following, out, false, known);
}

bool dir_place_same(const DirPlace& a, const DirPlace& b) {
  return !a.chain.empty() && !b.chain.empty() && a.chain[0] == b.chain[0] && a.rest == b.rest;
}

bool dir_place_inside(const DirPlace& a, const DirPlace& b) {
  if (a.chain.empty() || b.chain.empty()) return false;
  if (!b.exists()) {
    // Nothing exists inside a directory that does not exist but what is
    // still to be made below the same existing one.
    return a.chain[0] == b.chain[0] && a.rest.size() > b.rest.size() && a.rest.compare(0, b.rest.size(), b.rest) == 0;
  }
  // a's own nearest directory counts when a lies below it.
  for (size_t i = a.exists() ? 1 : 0; i < a.chain.size(); ++i) {
    if (a.chain[i] == b.chain[0]) return true;
  }
  return false;
}

bool dir_place_direct_entry(const DirPlace& a, const DirPlace& b) {
  if (a.chain.empty() || b.chain.empty() || !dir_place_inside(a, b)) return false;
  if (a.exists()) return a.chain.size() > 1 && a.chain[1] == b.chain[0];
  // One component still to be made, right below b.
  size_t below = b.exists() ? 0 : b.rest.size();
  return a.chain[0] == b.chain[0] && a.rest.find('/', below) + 1 == a.rest.size();
}

std::vector<std::string> mount_points() {
  std::vector<std::string> points;
  std::string text;
  {
    UniqueFd fd(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    if (!fd) return points;
    char buffer[8192];
    for (;;) {
      ssize_t got = read(fd.get(), buffer, sizeof buffer);
      if (got <= 0 || text.size() + static_cast<size_t>(got) > MOUNTINFO_MAX) break;
      text.append(buffer, static_cast<size_t>(got));
    }
  }
  size_t line_start = 0;
  while (line_start < text.size() && points.size() < MOUNTS_MAX) {
    size_t line_end = text.find('\n', line_start);
    if (line_end == std::string::npos) line_end = text.size();
    // The fifth field is the mount point.
    size_t field = line_start;
    for (int skip = 0; skip < 4 && field < line_end; ++skip) {
      field = text.find(' ', field);
      field = field == std::string::npos || field >= line_end ? line_end : field + 1;
    }
    size_t field_end = text.find(' ', field);
    if (field_end == std::string::npos || field_end > line_end) field_end = line_end;
    std::string point = unescaped(text.substr(field, field_end - field));
    line_start = line_end + 1;
    if (!point.empty() && point != "/") points.push_back(std::move(point));
  }
  return points;
}

bool dir_place_above_mount(const DirPlace& place, const std::vector<std::string>& mounts) {
  if (!place.exists() || place.chain.empty()) return false;
  const std::string below = place.real == "/" ? "/" : place.real + "/";
  for (const std::string& point : mounts) {
    // The kernel's paths only find the candidates; identity decides.
    if (!place.real.empty() && point.compare(0, below.size(), below) != 0) continue;
    UniqueFd dir(open(point.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    DirPlace mount;
    if (dir && dir_place_of_fd(dir.get(), &mount) && dir_place_inside(mount, place)) return true;
  }
  return false;
}
