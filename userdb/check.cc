#include "userdb/check.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <set>

#include "base/byte_order.h"
#include "base/io.h"
#include "base/paths.h"
#include "base/printable.h"
#include "base/safe_fs.h"
#include "base/unique_fd.h"
#include "userdb/header.h"
#include "userdb/journal.h"
#include "userdb/export.h"
#include "userdb/user_dirs.h"

namespace {

void fault(CheckReport* report, uint64_t position, std::string line) {
  report->faults.push_back({position, std::move(line)});
}

// Checks the signature and version at the start of a database file;
// false when the header is too short to hold them. *version gets the
// version read.
bool check_signature(int fd, const char* file, const char* signature, CheckReport* report,
                     uint32_t* version) {
  unsigned char header[SIGNATURE_SIZE + 4];
  ssize_t got = pread_full(fd, header, sizeof header, 0);
  if (got != static_cast<ssize_t>(sizeof header)) {
    fault(report, 0, message_line("%s: header cut short", file));
    return false;
  }
  if (memcmp(header, signature, SIGNATURE_SIZE) != 0) {
    fault(report, 0, message_line("%s: wrong signature", file));
  }
  *version = be32_get(header + SIGNATURE_SIZE);
  if (*version < FORMAT_VERSION) {
    fault(report, SIGNATURE_SIZE,
          message_line("%s: format version 0x%08X is older than 0x%08X", file, *version, FORMAT_VERSION));
  }
  return true;
}

// What an open that failed with error says about a file: damage (a fault)
// when nothing usable is there, else that it cannot be read.
void report_open_failure(const char* file, const char* path, int error, CheckReport* report) {
  if (error == ENOENT || error == ELOOP || error == NOT_REGULAR_FILE) {
    fault(report, 0,
          message_line("%s %s: %s", file, path,
                 error == ENOENT  ? "missing"
                 : error == ELOOP ? "is a symbolic link"
                                  : "is not a regular file"));
  } else {
    report->unreadable.push_back(message_line("cannot read the %s %s (%s)", file, path, strerror(error)));
    report->denied = report->denied || error == EACCES || error == EPERM;
  }
}

void check_journal(const char* userinfo_path, CheckReport* report) {
  int error = 0;
  JournalState journal = udb_journal_pending(userinfo_path, &error);
  std::string path = std::string(userinfo_path) + JOURNAL_SUFFIX;
  std::string unfit;
  if (journal == JOURNAL_PENDING && !udb_journal_fits(userinfo_path, &unfit)) {
    fault(report, 0,
          message_line("journal %s: a pending change that was not made on this user-info file (%s): the daemon "
                       "will not start; restore or repair the file, and the journal is kept with its backup",
                       path.c_str(), unfit.c_str()));
  } else if (journal == JOURNAL_PENDING) {
    report->notes.push_back(
        "a change interrupted by a crash is journaled; the next start of the "
        "daemon finishes it");
  } else if (journal == JOURNAL_UNREADABLE &&
             (error == ELOOP || error == EINVAL || error == EFBIG || error == EBADMSG)) {
    // The next start cannot finish such a journal and refuses to serve.
    fault(report, 0,
          message_line("journal %s: %s", path.c_str(),
                 error == ELOOP    ? "is a symbolic link"
                 : error == EINVAL ? "is not a regular file"
                 : error == EFBIG  ? "is larger than any journal"
                                   : "a pending change that does not hold what its header claims: the daemon "
                                     "will not start; restore or repair the file, and the journal is kept with "
                                     "its backup"));
  } else if (journal == JOURNAL_UNREADABLE) {
    report->denied = report->denied || error == EACCES || error == EPERM;
    report->unreadable.push_back(
        message_line("cannot read the journal %s (%s): whether a change is "
               "pending is unknown",
               path.c_str(), strerror(error)));
  }
}

// The whole users with a sound directory, as the directory rule sees them.
std::vector<DirUser> dir_users(const CheckReport& report, std::vector<const CheckedUser*>* from) {
  std::vector<DirUser> users;
  std::set<std::string> names;  // a name stored twice is a fault of its own
  for (const CheckedUser& user : report.reached) {
    if (!user.whole || !user.dir_sound || !names.insert(user.name).second) continue;
    users.push_back({user.name, user.dir_pos != 0 ? user.directory : ""});
    from->push_back(&user);
  }
  return users;
}

// Deleting one of two users that share a directory takes the other's
// files with it: each clash is a fault at the later user's first record.
void check_directories(CheckReport* report, const std::string& users_dir) {
  std::vector<const CheckedUser*> from;
  std::vector<DirUser> users = dir_users(*report, &from);
  for (const DirClash& clash : udb_dir_clashes(users, users_dir.empty() ? USERS_DIR : users_dir)) {
    const CheckedUser& user = *from[clash.user];
    report->faults.push_back({user.position, clash.line + message_line(" (the user at %u)", user.position), true});
  }
}

ResultCode verdict(const CheckReport& report) {
  return report.faults.empty() && report.unreadable.empty() ? MNG_OK : MNG_ERR_FILE;
}

}  // namespace

ResultCode db_check_open(int userinfo_fd, int pathinfo_fd, CheckReport* report,
                         const std::string& users_dir) {
  struct stat st;
  if (fstat(userinfo_fd, &st) != 0) {
    report->unreadable.push_back(message_line("cannot read the user-info file (%s)", strerror(errno)));
    return verdict(*report);
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  uint64_t pathinfo_size = 0;
  uint32_t version = 0;
  if (pathinfo_fd >= 0) {
    if (fstat(pathinfo_fd, &st) != 0 ||
        !check_signature(pathinfo_fd, "path-info file", PATHINFO_SIGNATURE, report, &version)) {
      pathinfo_fd = -1;
    } else {
      pathinfo_size = static_cast<uint64_t>(st.st_size);
    }
  }
  if (!check_signature(userinfo_fd, "user-info file", USERINFO_SIGNATURE, report, &report->version))
    return verdict(*report);
  if (size < static_cast<uint64_t>(UDB_HEADER_SIZE)) {
    fault(report, size,
          message_line("user-info file: header cut short at %llu of %ld bytes",
                 static_cast<unsigned long long>(size), UDB_HEADER_SIZE));
    return verdict(*report);
  }
  udb_walk(userinfo_fd, size, pathinfo_fd, pathinfo_size, report);
  check_directories(report, users_dir);
  return verdict(*report);
}

ResultCode db_check(const char* userinfo_path, const char* pathinfo_path, CheckReport* report,
                    const std::string& users_dir) {
  *report = CheckReport();
  check_journal(userinfo_path, report);
  UniqueFd userinfo = open_regular_read(userinfo_path, false);
  if (!userinfo) {
    report_open_failure("user-info file", userinfo_path, errno, report);
    return verdict(*report);
  }
  UniqueFd pathinfo = open_regular_read(pathinfo_path, false);
  if (!pathinfo && errno != ENOENT) {
    report_open_failure("path-info file", pathinfo_path, errno, report);
    return db_check_open(userinfo.get(), -1, report, users_dir);
  }
  // The files as one moment of the register, no change of a serving
  // daemon cut through: a fault reported is in the file, not in flight.
  Snapshot snapshot;
  std::string why;
  SnapshotOptions options;
  options.pending_journal = true;
  options.users_dir = users_dir;
  if (!take_snapshot(userinfo_path, pathinfo_path ? pathinfo_path : "", &snapshot, &why, options)) {
    report->denied = report->denied || errno == EACCES || errno == EPERM;
    report->unreadable.push_back(why);
    return verdict(*report);
  }
  CheckReport& read = snapshot.report;
  read.notes.insert(read.notes.begin(), report->notes.begin(), report->notes.end());
  read.faults.insert(read.faults.begin(), report->faults.begin(), report->faults.end());
  read.unreadable.insert(read.unreadable.begin(), report->unreadable.begin(), report->unreadable.end());
  read.denied = read.denied || report->denied;
  *report = std::move(read);
  ResultCode result = verdict(*report);
  // Only a register read whole can tell which directories are no user's.
  if (!users_dir.empty() && report->buckets_read) {
    std::vector<const CheckedUser*> from;
    report->stray_dirs = udb_stray_dirs(users_dir, dir_users(*report, &from));
  }
  return result;
}
