#include "userdb/rebuild.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/io.h"
#include "base/paths.h"
#include "base/printable.h"
#include "base/safe_fs.h"
#include "userdb/check.h"
#include "userdb/export.h"
#include "userdb/header.h"
#include "userdb/journal.h"
#include "userdb/lookup.h"
#include "userdb/record.h"
#include "userdb/store.h"

namespace {

constexpr mode_t USERINFO_MODE = 0600;
constexpr int BACKUP_TRIES = 100;

std::string errno_words() { return strerror(errno); }

// Sets the global database paths for the record code and puts them back
// on every return: its journal lies beside whatever userinfo_path names.
class PathsFor {
 public:
  PathsFor(const std::string& userinfo, const std::string& pathinfo) {
    memcpy(saved_userinfo_, userinfo_path, sizeof saved_userinfo_);
    memcpy(saved_pathinfo_, pathinfo_path, sizeof saved_pathinfo_);
    snprintf(userinfo_path, sizeof userinfo_path, "%s", userinfo.c_str());
    snprintf(pathinfo_path, sizeof pathinfo_path, "%s", pathinfo.c_str());
  }
  ~PathsFor() {
    memcpy(userinfo_path, saved_userinfo_, sizeof saved_userinfo_);
    memcpy(pathinfo_path, saved_pathinfo_, sizeof saved_pathinfo_);
  }
  PathsFor(const PathsFor&) = delete;
  PathsFor& operator=(const PathsFor&) = delete;

 private:
  char saved_userinfo_[PATH_BUFFER_SIZE];
  char saved_pathinfo_[PATH_BUFFER_SIZE];
};

// Gives every record of the user at first the stored directory dir_pos.
bool set_dir_pos(FILE* stream, uint32_t first, uint32_t dir_pos) {
  for (uint32_t pos = first; pos != 0;) {
    UserRecord record{};
    if (fseek(stream, pos, SEEK_SET) != 0 || udb_read_record(&record, stream) != UDB_RECORD_SIZE) {
      return false;
    }
    record.dir_pos = dir_pos;
    if (fseek(stream, pos, SEEK_SET) != 0 || udb_write_record(&record, stream) != UDB_RECORD_SIZE) {
      return false;
    }
    pos = record.next_chunk;
  }
  return fflush(stream) == 0;
}

}  // namespace

bool build_userinfo(const std::vector<NewUser>& users, const std::string& scratch_dir, std::string* bytes,
                    std::string* why) {
  std::string path = scratch_dir + "/vimuuserinfo.rebuild-XXXXXX";
  UniqueFd fd(mkostemp(path.data(), O_CLOEXEC));
  if (!fd) {
    *why = "cannot make a scratch file in " + scratch_dir + " (" + errno_words() + ")";
    return false;
  }
  std::string journal = path + JOURNAL_SUFFIX;
  struct Cleanup {
    std::string a, b;
    ~Cleanup() {
      unlink(a.c_str());
      unlink(b.c_str());
    }
  } cleanup{path, journal};
  const std::string empty = udb_empty_file();
  if (!write_all(fd.get(), empty.data(), empty.size())) {
    *why = "cannot write " + path + " (" + errno_words() + ")";
    return false;
  }
  PathsFor paths(path, "");
  UniqueFile stream(fdopen(fd.get(), "rb+"));
  if (!stream) {
    *why = "cannot open " + path + " (" + errno_words() + ")";
    return false;
  }
  fd.release();
  for (const NewUser& user : users) {
    uint32_t prev = 0;
    ResultCode found = udb_find_user(stream.get(), user.name.c_str(), nullptr, nullptr, nullptr, &prev);
    ResultCode stored = found == MNG_ERR_NOUSER
                            ? udb_store_user(stream.get(), user.name.c_str(), prev, Durability::NONE)
                        : found == MNG_OK ? MNG_ERR_EXISTS
                                          : found;
    uint32_t first = 0;
    if (stored == MNG_OK && user.dir_pos != 0 &&
        (udb_find_user(stream.get(), user.name.c_str(), nullptr, &first, nullptr, nullptr) != MNG_OK ||
         !set_dir_pos(stream.get(), first, user.dir_pos))) {
      stored = MNG_ERR_WRITE;
    }
    if (stored != MNG_OK) {
      *why = "cannot store user " + quoted_text(user.name) + " in the new file (" +
             (stored == MNG_ERR_EXISTS ? "named twice" : mng_result_name(stored)) + ")";
      return false;
    }
  }
  long size = udb_file_size(stream.get());
  if (size < 0 || fflush(stream.get()) != 0) {
    *why = "cannot read back " + path + " (" + errno_words() + ")";
    return false;
  }
  bytes->assign(static_cast<size_t>(size), '\0');
  if (pread_full(fileno(stream.get()), bytes->data(), bytes->size(), 0) != size) {
    *why = "cannot read back " + path + " (" + errno_words() + ")";
    return false;
  }
  return true;
}

bool verify_userinfo(const std::string& bytes, const std::string& pathinfo_path,
                     const std::vector<NewUser>& users, std::string* why) {
  UniqueFd userinfo(memory_file(bytes));
  UniqueFd pathinfo = open_regular_read(pathinfo_path.c_str(), false);
  CheckReport report;
  if (!userinfo) {
    *why = "cannot check the new file (" + errno_words() + ")";
    return false;
  }
  db_check_open(userinfo.get(), pathinfo.get(), &report);
  // Users' directories are carried over as they were; the structure must be sound.
  for (const DbFinding& fault : report.faults) {
    if (fault.directories) continue;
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
  PathsFor paths(userinfo_path, "");
  if (udb_journal_recover() != MNG_OK) {
    *said += "the change journaled in " + userinfo_path + JOURNAL_SUFFIX + " could not be finished\n";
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

uint32_t pathinfo_position(const std::string& pathinfo_path, const std::string& dir, std::string* why) {
  std::string bytes;
  UniqueFd fd = open_regular_read(pathinfo_path.c_str(), false);
  struct stat st;
  if (fd && fstat(fd.get(), &st) == 0 && st.st_size <= UINT32_MAX) {
    bytes.assign(static_cast<size_t>(st.st_size), '\0');
    ssize_t got = pread_full(fd.get(), bytes.data(), bytes.size(), 0);
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  }
  // A string starts after the header or after the NUL of the one before.
  for (size_t at = PDB_HEADER_SIZE; at < bytes.size();) {
    size_t end = bytes.find('\0', at);
    if (end == std::string::npos) break;
    if (bytes.compare(at, end - at, dir) == 0 && end - at == dir.size()) return static_cast<uint32_t>(at);
    at = end + 1;
  }
  PathsFor paths("", pathinfo_path);
  uint32_t pos = pdb_append(dir.c_str());
  if (pos == 0) *why = "cannot add " + printable(dir) + " to " + pathinfo_path;
  return pos;
}
