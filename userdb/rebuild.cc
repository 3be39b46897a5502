#include "userdb/rebuild.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/byte_order.h"
#include "base/io.h"
#include "base/paths.h"
#include "base/printable.h"
#include "base/safe_fs.h"
#include "userdb/check.h"
#include "userdb/export.h"
#include "userdb/header.h"
#include "userdb/journal.h"
#include "userdb/record.h"

namespace {

constexpr mode_t USERINFO_MODE = 0600;
constexpr mode_t PATHINFO_MODE = 0644;
constexpr int BACKUP_TRIES = 100;

std::string errno_words() { return strerror(errno); }

// Sets the big-endian value at offset of bytes.
void put_be32_at(std::string* bytes, size_t offset, uint32_t value) {
  be32_put(value, reinterpret_cast<unsigned char*>(bytes->data() + offset));
}

// Cuts the file at fd back to size (or removes it at path when it was
// made), keeping errno for the caller's words.
void take_back(int fd, const std::string& path, const PathInfoGrowth& growth) {
  int error = errno;
  if (growth.created) {
    unlink(path.c_str());
  } else if (fd >= 0) {
    if (ftruncate(fd, static_cast<off_t>(growth.old_size)) == 0) fdatasync(fd);
  }
  errno = error;
}

// Makes the path-info file at path holding bytes: written under a
// temporary name, synced, then linked to its name without replacing one
// that is there, and its directory synced. False with *why, nothing left.
bool create_pathinfo_whole(const std::string& path, const std::string& bytes, PathInfoGrowth* growth,
                           std::string* why) {
  const char* name = nullptr;
  UniqueFd dirfd = open_parent_dir(path.c_str(), &name);
  // The process's umask narrows the mode as it would for a plain create.
  const mode_t mask = umask(0);
  umask(mask);
  ReplacementFile file;
  bool existed = false;
  if (!dirfd || !file.open(dirfd.get(), name, PATHINFO_MODE & ~mask) || !write_all(file.fd(), bytes.data(), bytes.size()) ||
      !file.commit_new(&existed)) {
    *why = existed ? "cannot make " + path + " (it was made meanwhile by someone else)"
                   : "cannot add the users' directories to " + path + " (" + errno_words() + ")";
    return false;
  }
  growth->created = true;
  return true;
}

}  // namespace

bool build_userinfo(const std::vector<NewUser>& users, std::string* bytes, std::string* why) {
  // The file a daemon would leave after adding the users in that order to
  // an empty database: records appended one user after another, each user
  // linked at the tail of its bucket's chain. Built in one pass.
  std::string out = udb_empty_file();
  std::vector<uint32_t> tail(UDB_BUCKETS, 0);
  std::unordered_set<std::string_view> names;
  names.reserve(users.size());
  for (const NewUser& user : users) {
    const std::string& name = user.name;
    if (name.empty() || name.find('\0') != std::string::npos) {
      *why = "cannot store user " + quoted_text(name) + " in the new file (not a name)";
      return false;
    }
    if (!names.insert(name).second) {
      *why = "cannot store user " + quoted_text(name) + " in the new file (named twice)";
      return false;
    }
    size_t parts = (name.size() + UDB_NAME_PART - 1) / UDB_NAME_PART;
    if (out.size() + parts * UDB_RECORD_SIZE > UINT32_MAX) {
      *why = "cannot store user " + quoted_text(name) + " in the new file (it would pass 4 GiB)";
      return false;
    }
    const uint32_t first = static_cast<uint32_t>(out.size());
    for (size_t k = 0; k < parts; ++k) {
      const uint32_t pos = first + static_cast<uint32_t>(k * UDB_RECORD_SIZE);
      UserRecord record{};
      record.dir_pos = user.dir_pos;
      record.next_chunk = k + 1 < parts ? pos + UDB_RECORD_SIZE : 0;
      record.prev_chunk = k > 0 ? pos - UDB_RECORD_SIZE : 0;
      size_t part = std::min<size_t>(UDB_NAME_PART, name.size() - k * UDB_NAME_PART);
      memcpy(record.name_part, name.data() + k * UDB_NAME_PART, part);
      unsigned char encoded[UDB_RECORD_SIZE];
      udb_encode_record(&record, encoded);
      out.append(reinterpret_cast<const char*>(encoded), UDB_RECORD_SIZE);
    }
    const int bucket = udb_hash(name.c_str());
    put_be32_at(&out, tail[bucket] == 0 ? UDB_BUCKET_OFFSET + 4 * bucket : tail[bucket], first);
    tail[bucket] = first;
  }
  *bytes = std::move(out);
  return true;
}

bool verify_userinfo(const std::string& bytes, const std::string& pathinfo_path,
                     const std::vector<NewUser>& users, std::string* why, const std::string& users_dir) {
  UniqueFd userinfo(memory_file(bytes));
  UniqueFd pathinfo = open_regular_read(pathinfo_path.c_str(), false);
  CheckReport report;
  if (!userinfo) {
    *why = "cannot check the new file (" + errno_words() + ")";
    return false;
  }
  db_check_open(userinfo.get(), pathinfo.get(), &report, users_dir);
  // Without users_dir, users' directories are carried over as they were;
  // the structure must be sound.
  for (const DbFinding& fault : report.faults) {
    if (fault.directories && users_dir.empty()) continue;
    *why = "the new file does not pass the check: " + fault.line;
    return false;
  }
  std::vector<std::string> expected;
  for (const NewUser& user : users) expected.push_back(user.name);
  std::vector<std::string> found = report.users;
  std::sort(expected.begin(), expected.end());
  std::sort(found.begin(), found.end());
  if (found != expected) {
    *why = "the new file holds " + std::to_string(found.size()) + " users where " +
           std::to_string(expected.size()) + " were stored";
    return false;
  }
  return true;
}

bool journal_pending(const std::string& userinfo_path) {
  return udb_journal_pending(userinfo_path.c_str()) == JOURNAL_PENDING;
}

bool finish_journal(const std::string& userinfo_path, std::string* said) {
  if (udb_journal_pending(userinfo_path.c_str()) == JOURNAL_NONE) return true;
  std::string unfit;
  if (udb_journal_recover_at(userinfo_path.c_str(), &unfit) != MNG_OK) {
    *said += "the change journaled in " + userinfo_path + JOURNAL_SUFFIX + " could not be finished" +
             (unfit.empty() ? "" : ": it was not made on this file (" + unfit + ")") + "\n";
    return false;
  }
  *said += "finished the change a crash had left in " + userinfo_path + JOURNAL_SUFFIX + "\n";
  return udb_journal_pending(userinfo_path.c_str()) == JOURNAL_NONE;
}

bool install_userinfo(const std::string& userinfo_path, const std::string& bytes, const std::string& tag,
                      std::string* backup, std::string* why) {
  backup->clear();
  size_t slash = userinfo_path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : userinfo_path.substr(0, slash + 1);
  std::string name = userinfo_path.substr(slash + 1);
  UniqueFd dirfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ReplacementFile file;
  if (!dirfd || !file.open(dirfd.get(), name.c_str(), USERINFO_MODE) ||
      !write_all(file.fd(), bytes.data(), bytes.size())) {
    *why = "cannot write a new file in " + dir + " (" + errno_words() + ")";
    return false;
  }
  struct stat st;
  if (fstatat(dirfd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    std::string base = name + "." + tag;
    std::string chosen = base;
    int linked = -1;
    for (int k = 2; k <= BACKUP_TRIES + 1; ++k) {
      linked = linkat(dirfd.get(), name.c_str(), dirfd.get(), chosen.c_str(), 0);
      if (linked == 0 || errno != EEXIST) break;
      chosen = base + "-" + std::to_string(k);
    }
    if (linked != 0) {
      *why = "cannot keep the old file as a backup in " + dir + " (" + errno_words() + ")";
      return false;
    }
    *backup = dir + chosen;
    // A journal still pending belongs to the old file: it goes with the backup.
    if (udb_journal_pending(userinfo_path.c_str()) != JOURNAL_NONE) {
      renameat(dirfd.get(), (name + JOURNAL_SUFFIX).c_str(), dirfd.get(), (chosen + JOURNAL_SUFFIX).c_str());
    }
  }
  if (!file.commit()) {
    *why = "cannot put the new file in place of " + userinfo_path + " (" + errno_words() + ")";
    return false;
  }
  return true;
}

bool pathinfo_positions(const std::string& pathinfo_path, const std::vector<std::string>& dirs,
                        std::vector<uint32_t>* positions, PathInfoGrowth* growth, std::string* why) {
  positions->assign(dirs.size(), 0);
  *growth = PathInfoGrowth{};
  if (dirs.empty()) return true;
  UniqueFd fd = open_regular(pathinfo_path.c_str(), O_RDWR | O_NOFOLLOW);
  std::string bytes;
  // A missing file is made whole elsewhere and linked in only once its
  // header and strings are synced: a cut never leaves it half made.
  const bool create = !fd && errno == ENOENT;
  if (create) {
    bytes.assign(PATHINFO_SIGNATURE, SIGNATURE_SIZE);
    bytes.resize(PDB_HEADER_SIZE);
    be32_put(FORMAT_VERSION, reinterpret_cast<unsigned char*>(bytes.data() + SIGNATURE_SIZE));
  }
  struct stat st;
  if (!create && (!fd || fstat(fd.get(), &st) != 0)) {
    *why = "cannot open " + pathinfo_path + " (" + errno_words() + ")";
    return false;
  }
  if (!create) {
    if (st.st_size < PDB_HEADER_SIZE || static_cast<uint64_t>(st.st_size) > UINT32_MAX) {
      *why = pathinfo_path + " has no room for strings after its header";
      return false;
    }
    bytes.assign(static_cast<size_t>(st.st_size), '\0');
    if (pread_full(fd.get(), bytes.data(), bytes.size(), 0) != st.st_size) {
      *why = "cannot read " + pathinfo_path + " (" + errno_words() + ")";
      return false;
    }
    growth->old_size = static_cast<uint64_t>(st.st_size);
  }
  // A string starts after the header or after the NUL of the one before;
  // the first of equal strings is the one handed out.
  std::unordered_map<std::string_view, uint32_t> held;
  for (size_t at = PDB_HEADER_SIZE; at < bytes.size();) {
    size_t end = bytes.find('\0', at);
    if (end == std::string::npos) break;
    held.emplace(std::string_view(bytes).substr(at, end - at), static_cast<uint32_t>(at));
    at = end + 1;
  }
  // What an append cut short left has no NUL: a new string never starts
  // right after it.
  std::string added;
  const size_t base = create ? 0 : bytes.size();
  if (create) added = bytes;
  else if (bytes.size() > PDB_HEADER_SIZE && bytes.back() != '\0') added.push_back('\0');
  std::unordered_map<std::string, uint32_t> fresh;
  for (size_t i = 0; i < dirs.size(); ++i) {
    auto found = held.find(dirs[i]);
    if (found != held.end()) {
      (*positions)[i] = found->second;
      continue;
    }
    auto again = fresh.find(dirs[i]);
    if (again != fresh.end()) {
      (*positions)[i] = again->second;
      continue;
    }
    if (base + added.size() + dirs[i].size() + 1 > UINT32_MAX) {
      *why = "cannot add " + printable(dirs[i]) + " to " + pathinfo_path + " (it would pass 4 GiB)";
      return false;
    }
    const uint32_t pos = static_cast<uint32_t>(base + added.size());
    fresh.emplace(dirs[i], pos);
    (*positions)[i] = pos;
    added += dirs[i];
    added.push_back('\0');
  }
  if (added.empty()) return true;
  if (create) return create_pathinfo_whole(pathinfo_path, added, growth, why);
  // Written whole and synced before any user-info file points into it; a
  // write that fails (a full disk, a file-size limit) is taken back.
  if (pwrite_full(fd.get(), added.data(), added.size(), static_cast<off_t>(base)) != added.size() ||
      fdatasync(fd.get()) != 0) {
    *why = "cannot add the users' directories to " + pathinfo_path + " (" + errno_words() + ")";
    take_back(fd.get(), pathinfo_path, *growth);
    return false;
  }
  growth->fd = std::move(fd);
  return true;
}

void pathinfo_take_back(const std::string& pathinfo_path, PathInfoGrowth* growth) {
  take_back(growth->fd.get(), pathinfo_path, *growth);
  growth->fd.reset();
}
