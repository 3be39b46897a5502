#include "userdb/export.h"

#include <errno.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "base/io.h"
#include "base/safe_fs.h"
#include "base/unique_fd.h"
#include "userdb/journal.h"

namespace {

// Larger than any file of 32-bit positions the daemon can use whole.
constexpr off_t SNAPSHOT_MAX = off_t{1} << 32;
constexpr int SNAPSHOT_TRIES = 200;
constexpr long SNAPSHOT_PAUSE_NS = 10 * 1000000L;
// What tells that a change was under way or happened: the journal's state
// and its inode's identity and change time.
struct JournalMark {
  JournalState state = JOURNAL_NONE;
  int error = 0;  // why it could not be read, when it could not
  bool exists = false;
  ino_t inode = 0;
  off_t size = 0;
  timespec changed{};

  bool operator==(const JournalMark& o) const {
    return state == o.state && exists == o.exists && inode == o.inode && size == o.size &&
           changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
  }
};

JournalMark journal_mark(const std::string& userinfo_path) {
  JournalMark mark;
  mark.state = udb_journal_pending(userinfo_path.c_str(), &mark.error);
  struct stat st;
  if (lstat((userinfo_path + JOURNAL_SUFFIX).c_str(), &st) == 0) {
    mark.exists = true;
    mark.inode = st.st_ino;
    mark.size = st.st_size;
    mark.changed = st.st_ctim;
  }
  return mark;
}

void pause_briefly() {
  timespec pause{0, SNAPSHOT_PAUSE_NS};
  nanosleep(&pause, nullptr);
}

}  // namespace

bool read_whole_file(const std::string& path, off_t limit, bool follow_link, std::string* bytes) {
  UniqueFd fd = open_regular_read(path.c_str(), follow_link);
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0) return false;
  if (st.st_size > limit) {
    errno = EFBIG;
    return false;
  }
  bytes->assign(static_cast<size_t>(st.st_size), '\0');
  ssize_t got = pread_full(fd.get(), bytes->data(), bytes->size(), 0);
  if (got < 0) return false;
  bytes->resize(static_cast<size_t>(got));
  return true;
}

int memory_file(const std::string& bytes) {
  UniqueFd fd(memfd_create("vimumngctl", MFD_CLOEXEC));
  if (!fd || !write_all(fd.get(), bytes.data(), bytes.size())) return -1;
  return fd.release();
}

bool take_snapshot(const std::string& userinfo_path, const std::string& pathinfo_path, Snapshot* snapshot,
                   std::string* why, const SnapshotOptions& options) {
  std::string damaged_before;  // the bytes of a damaged snapshot, to see it twice
  bool read_again_at_once = false;
  for (int attempt = 0; attempt < SNAPSHOT_TRIES; ++attempt) {
    // A change under way is given a moment; damage is read again at once.
    if (attempt > 0 && !read_again_at_once) pause_briefly();
    read_again_at_once = false;
    JournalMark before = journal_mark(userinfo_path);
    Snapshot s;
    if (!read_whole_file(userinfo_path, SNAPSHOT_MAX, false, &s.userinfo)) {
      *why = "cannot read " + userinfo_path + " (" + strerror(errno) + ")";
      return false;
    }
    s.has_pathinfo = read_whole_file(pathinfo_path, SNAPSHOT_MAX, false, &s.pathinfo);
    if (!s.has_pathinfo && errno != ENOENT) {
      *why = "cannot read " + pathinfo_path + " (" + strerror(errno) + ")";
      return false;
    }
    JournalMark after = journal_mark(userinfo_path);
    if (before.state == JOURNAL_UNREADABLE && !options.pending_journal) {
      *why = before.error == EBADMSG ? "the journal " + userinfo_path + JOURNAL_SUFFIX +
                                           " does not hold what its header claims (see 'vimumngctl check')"
                                     : "cannot read the journal " + userinfo_path + JOURNAL_SUFFIX + " (" +
                                           strerror(before.error) + ")";
      errno = before.error;
      return false;
    }
    if (!(before == after)) continue;  // a change was under way
    // A change under way, or one a crash left: a check judges the file as
    // the journal finishes it (the daemon's own change, or the next start);
    // a dump waits for the change to be done.
    if (before.state == JOURNAL_PENDING && options.pending_journal) {
      udb_journal_finish_in_memory(userinfo_path.c_str(), &s.userinfo);
    } else if (before.state != JOURNAL_NONE && !options.pending_journal) {
      continue;
    }
    std::string bytes = s.userinfo + '\0' + s.pathinfo;
    UniqueFd userinfo(memory_file(s.userinfo));
    UniqueFd pathinfo(s.has_pathinfo ? memory_file(s.pathinfo) : -1);
    if (!userinfo || (s.has_pathinfo && !pathinfo)) {
      *why = std::string("cannot hold the snapshot in memory (") + strerror(errno) + ")";
      return false;
    }
    db_check_open(userinfo.get(), pathinfo.get(), &s.report, options.users_dir);
    // A torn read shows as damage; damage seen twice alike is the file's own.
    if (!s.report.faults.empty() && bytes != damaged_before) {
      damaged_before = std::move(bytes);
      read_again_at_once = true;
      continue;
    }
    *snapshot = std::move(s);
    return true;
  }
  *why = "the database kept changing while it was read";
  errno = 0;
  return false;
}

std::vector<DumpUser> dump_users(const CheckReport& report) {
  std::vector<DumpUser> users;
  for (const CheckedUser& user : report.reached) {
    if (user.whole) users.push_back({user.name, user.dir_pos != 0 && user.dir_sound ? user.directory : ""});
  }
  return users;
}
