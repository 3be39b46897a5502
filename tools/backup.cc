// dump and restore: the register of users exported as text, and a new
// user-info file built from such an export.
#include "tools/backup.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "base/io.h"
#include "base/paths.h"
#include "base/safe_fs.h"
#include "tools/audit.h"
#include "tools/commands.h"
#include "tools/daemon_client.h"
#include "tools/dump.h"
#include "tools/output.h"
#include "tools/progress.h"
#include "base/printable.h"
#include "userdb/check.h"
#include "userdb/rebuild.h"
#include "userdb/user_dirs.h"
#include "userdir/dir_place.h"
#include "userdir/userdir.h"

namespace {

constexpr mode_t DUMP_MODE = 0600;  // a dump names every user
constexpr off_t DUMP_FILE_MAX = off_t{1} << 30;

// The service's directories, in which no dump may be written: a dump
// there could take the name of a file the service reads.
constexpr const char* SERVICE_DIRS[] = {SYSTEM_DIR, USERS_DIR, SHARE_DIR, LIB_SERVER_DIR, RUN_DIR};

// Why a dump may not be written as name in the directory open at dirfd
// (path as the administrator gave it), or "" when it may. Judged by what
// was opened: the directory against the service's own by identity, and an
// existing file by its type and first bytes, so that only an earlier dump
// is ever replaced.
std::string dump_target_refusal(int dirfd, const std::string& name, const std::string& path) {
  DirPlace place;
  if (!dir_place_of_fd(dirfd, &place, false)) return "its directory cannot be examined";
  for (const char* dir : SERVICE_DIRS) {
    DirPlace service;
    if (!dir_place_of_service_path(dir, &service)) continue;
    if (dir_place_same(place, service) || dir_place_inside(place, service)) {
      return std::string("it lies in the service's directory ") + dir + ": write the dump elsewhere";
    }
  }
  struct stat st;
  if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? "" : std::string("it cannot be examined (") + strerror(errno) + ")";
  }
  if (!S_ISREG(st.st_mode)) return "it exists and is not a regular file; it is left as it is";
  if (st.st_size == 0) return "";
  UniqueFd old(openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  char head[sizeof DUMP_HEADER - 1] = {};
  if (!old || pread_full(old.get(), head, sizeof head, 0) != static_cast<ssize_t>(sizeof head) ||
      memcmp(head, DUMP_HEADER, sizeof head) != 0) {
    return "it exists and is not a dump of the register; it is left as it is (remove it or name another "
           "file: " + printable(path) + ")";
  }
  return "";
}

// Writes text to path through a synced temporary file renamed over it;
// false with *why in words when it may not or cannot.
bool write_dump_file(const std::string& path, const std::string& text, std::string* why) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  UniqueFd dirfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirfd || name.empty() || name == "." || name == "..") {
    *why = name.empty() || name == "." || name == ".." ? "it names no file" : strerror(errno);
    return false;
  }
  *why = dump_target_refusal(dirfd.get(), name, path);
  if (!why->empty()) return false;
  ReplacementFile file;
  if (file.open(dirfd.get(), name.c_str(), DUMP_MODE) && write_all(file.fd(), text.data(), text.size()) &&
      file.commit()) {
    return true;
  }
  *why = strerror(errno);
  return false;
}

// The users among users whose default directory is missing.
std::vector<std::string> without_directory(const std::vector<DumpUser>& users, const std::string& users_dir) {
  std::vector<std::string> missing;
  for (const DumpUser& user : users) {
    if (!user.directory.empty()) continue;
    struct stat st;
    if (lstat(udb_user_directory(user.name, "", users_dir).c_str(), &st) != 0) missing.push_back(user.name);
  }
  return missing;
}

constexpr size_t NAMES_IN_FULL = 10;  // users named one by one; more are counted

// Names, quoted and joined, when there are few of them.
std::string few_names(const std::vector<std::string>& names) {
  if (names.empty() || names.size() > NAMES_IN_FULL) return "";
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? ": " : ", ") + quoted_name(name);
  return text;
}

// What restoring users does to the register the files hold now: the
// users it keeps (with another directory or not), drops and adds. A
// register that cannot be read is said, with *status set to not 0.
std::string register_words(const DbFiles& files, const std::vector<DumpUser>& users, bool dry_run, int* status) {
  *status = TOOL_EXIT_OK;
  struct stat st;
  if (lstat(files.userinfo.c_str(), &st) != 0 && errno == ENOENT) {
    return "there is no register yet: all " + std::to_string(users.size()) + " users are new\n";
  }
  CheckReport now;
  db_check(files.userinfo.c_str(), files.pathinfo.c_str(), &now);
  if (!now.unreadable.empty()) {
    for (const std::string& line : now.unreadable) tool_error("restore: %s; nothing was changed", line.c_str());
    *status = now.denied ? offline_status("restore", EACCES) : TOOL_EXIT_FAILED;
    return "";
  }
  std::map<std::string, std::string> current;  // name -> stored directory
  for (const CheckedUser& user : now.reached) {
    if (user.whole) current.emplace(user.name, user.dir_pos != 0 && user.dir_sound ? user.directory : "");
  }
  std::set<std::string> restored;
  size_t kept = 0;
  std::vector<std::string> moved;
  for (const DumpUser& user : users) {
    restored.insert(user.name);
    auto found = current.find(user.name);
    if (found == current.end()) continue;
    ++kept;
    if (found->second != user.directory) moved.push_back(user.name);
  }
  std::vector<std::string> dropped;
  for (const auto& [name, dir] : current) {
    if (restored.count(name) == 0) dropped.push_back(name);
  }
  const char* will = dry_run ? "would be" : "are";
  std::string text = "the current register has " + std::to_string(current.size()) + " user" +
                     (current.size() == 1 ? "" : "s") +
                     (now.faults.empty() ? "" : " that can be read (it is damaged)") + ": " +
                     std::to_string(kept) + " in the dump";
  if (!moved.empty()) text += " (" + std::to_string(moved.size()) + " with another directory" + few_names(moved) + ")";
  text += dropped.empty() ? std::string(", none dropped")
                          : ", " + std::to_string(dropped.size()) + " not, which " + will + " dropped" +
                                few_names(dropped);
  return text + "; " + std::to_string(users.size() - kept) + " new\n";
}

}  // namespace

int offline_status(const char* command, int error) {
  if (geteuid() == 0 || (error != EACCES && error != EPERM)) return TOOL_EXIT_FAILED;
  tool_error("%s: permission denied: run as root", command);
  return TOOL_EXIT_NOT_ROOT;
}

bool OfflineGuard::acquire(std::string* why) {
  if (mkdir(RUN_DIR, 0700) != 0 && errno != EEXIST) {
    *why = std::string("cannot make ") + RUN_DIR + " (" + strerror(errno) + ")";
    return false;
  }
  lock_.reset(open(START_LOCK_PATH, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (!lock_ || fcntl(lock_.get(), F_SETLK, &lock) != 0) {
    const int error = lock_ ? 0 : errno;
    *why = lock_ ? "a vimumngdaemon is starting at this moment: let it start, then stop it"
                 : std::string("cannot take the start-up lock ") + START_LOCK_PATH + " (" + strerror(error) +
                       ")";
    errno = error;
    return false;
  }
  pid_t pid = running_daemon_pid();
  if (pid > 0) {
    *why = "the daemon is running (pid " + std::to_string(pid) +
           "): stop it first with 'vimumngctl stop' (or 'systemctl stop vimumngdaemon')";
    errno = 0;
    return false;
  }
  return true;
}

std::string backup_tag(const char* tag) {
  return std::string(tag) + "-" + local_time_text(time(nullptr), "%Y%m%d-%H%M%S");
}

DbFiles fixed_db_files() { return {USERINFO_FILE, PATHINFO_FILE, RUN_DIR, USERS_DIR}; }

int dump_database(const DbFiles& files, const char* output_file) {
  Snapshot snapshot;
  std::string why;
  if (!take_snapshot(files.userinfo, files.pathinfo, &snapshot, &why)) {
    const int error = errno;
    tool_error("dump: %s (%s)", why.c_str(), mng_result_name(MNG_ERR_FILE));
    return offline_status("dump", error);
  }
  std::vector<DumpUser> users = dump_users(snapshot.report);
  std::string text = dump_text(
      users, "taken " + local_time_text(time(nullptr), "%Y-%m-%d %H:%M:%S %z") + " from " + files.userinfo);
  bool to_stdout = output_file == nullptr || strcmp(output_file, "-") == 0;
  if (to_stdout) {
    fwrite(text.data(), 1, text.size(), stdout);
  } else if (std::string why; !write_dump_file(output_file, text, &why)) {
    tool_error("dump: cannot write %s: %s", printable(output_file).c_str(), why.c_str());
    return TOOL_EXIT_FAILED;
  }
  if (!snapshot.report.faults.empty()) {
    tool_error(
        "dump: the database is damaged (%zu fault%s, see 'vimumngctl check'): the dump holds "
        "the %zu whole users that can be reached (%s)",
        snapshot.report.faults.size(), snapshot.report.faults.size() == 1 ? "" : "s", users.size(),
        mng_result_name(MNG_ERR_FILE));
    return TOOL_EXIT_FAILED;
  }
  if (!to_stdout)
    printf("dumped %zu user%s to %s\n", users.size(), users.size() == 1 ? "" : "s", output_file);
  return TOOL_EXIT_OK;
}

int restore_database(const DbFiles& files, const std::string& dump_file, std::string* change, bool dry_run) {
  change->clear();
  std::string text;
  if (!read_whole_file(dump_file, DUMP_FILE_MAX, true, &text)) {
    tool_error("restore: cannot read %s (%s)", dump_file.c_str(),
               errno == NOT_REGULAR_FILE ? "not a regular file" : strerror(errno));
    return TOOL_EXIT_FAILED;
  }
  Progress progress("restore", text.size() / 8);  // a dump's line is about this long
  progress.step("reading the dump");
  std::vector<DumpUser> users;
  std::string why;
  if (!parse_dump(text, &users, &why)) {
    tool_error("restore: %s: %s; nothing was changed", dump_file.c_str(), why.c_str());
    return TOOL_EXIT_FAILED;
  }
  // Deleting a user removes its directory: a dump that gives two users
  // one directory, or one a directory of the service, is refused whole.
  progress.step("checking the users' directories");
  std::vector<DirUser> dirs;
  dirs.reserve(users.size());
  for (const DumpUser& user : users) dirs.push_back({user.name, user.directory});
  std::vector<DirClash> clashes = udb_dir_clashes(dirs, files.users);
  for (const DirClash& clash : clashes) {
    std::string also =
        clash.other != clash.user ? " (line " + std::to_string(users[clash.other].line) + ")" : "";
    tool_error("restore: %s: line %zu: %s%s", dump_file.c_str(), users[clash.user].line, clash.line.c_str(),
               also.c_str());
  }
  if (!clashes.empty()) {
    tool_error("restore: %s: %zu user%s refused for %s directory; nothing was changed", dump_file.c_str(),
               clashes.size(), clashes.size() == 1 ? "" : "s", clashes.size() == 1 ? "its" : "their");
    return TOOL_EXIT_FAILED;
  }
  // Said before anything is changed: what the restore does to the users
  // registered now.
  progress.step("reading the current register");
  int status = TOOL_EXIT_OK;
  std::string words = register_words(files, users, dry_run, &status);
  if (status != TOOL_EXIT_OK) return status;
  progress.done();
  printf("%s", words.c_str());
  if (dry_run) {
    printf("dry run: %s would restore %zu user%s; nothing was changed\n", printable(dump_file).c_str(),
           users.size(), users.size() == 1 ? "" : "s");
    return TOOL_EXIT_OK;
  }
  fflush(stdout);
  Progress building("restore", users.size());
  std::string said;
  bool finished = finish_journal(files.userinfo, &said);
  printf("%s", said.c_str());
  if (!finished) tool_warning("the unfinished journal is kept with the backup of the old file");

  std::vector<std::string> stored;
  std::vector<size_t> stored_by;
  for (size_t i = 0; i < users.size(); ++i) {
    if (users[i].directory.empty()) continue;
    stored.push_back(users[i].directory);
    stored_by.push_back(i);
  }
  std::vector<uint32_t> positions;
  PathInfoGrowth growth;
  building.step("adding the stored directories to the path-info file");
  if (!pathinfo_positions(files.pathinfo, stored, &positions, &growth, &why)) {
    tool_error("restore: %s; nothing was changed", why.c_str());
    return TOOL_EXIT_FAILED;
  }
  std::vector<NewUser> fresh;
  fresh.reserve(users.size());
  for (const DumpUser& user : users) fresh.push_back({user.name, 0});
  for (size_t k = 0; k < stored_by.size(); ++k) fresh[stored_by[k]].dir_pos = positions[k];
  std::string bytes;
  std::string backup;
  building.step("building the new file");
  bool built = build_userinfo(fresh, &bytes, &why);
  building.step("checking the new file");
  built = built && verify_userinfo(bytes, files.pathinfo, fresh, &why);
  building.step("writing the new file");
  built = built && install_userinfo(files.userinfo, bytes, backup_tag("before-restore"), &backup, &why);
  building.done();
  if (!built) {
    pathinfo_take_back(files.pathinfo, &growth);
    tool_error("restore: %s; the user database is as it was", why.c_str());
    return TOOL_EXIT_FAILED;
  }
  std::string kept = backup.empty() ? "there was no old file" : "the old file is kept as " + backup;
  std::string count = std::to_string(users.size()) + (users.size() == 1 ? " user" : " users");
  *change = "restored " + files.userinfo + " from " + printable(dump_file) + ": " + count + "; " + kept;
  printf("restored %s from %s into %s; %s\n", count.c_str(), printable(dump_file).c_str(),
         files.userinfo.c_str(), kept.c_str());
  std::vector<std::string> missing = without_directory(users, files.users);
  if (!missing.empty()) {
    tool_warning(
        "%zu restored user%s no directory in %s (the first: %s); restore does not make "
        "directories",
        missing.size(), missing.size() == 1 ? " has" : "s have", files.users.c_str(),
        quoted_name(missing.front()).c_str());
  }
  return TOOL_EXIT_OK;
}

int cmd_dump(const char* output_file) {
  signal(SIGXFSZ, SIG_IGN);  // as for the changes below
  return dump_database(fixed_db_files(), output_file);
}

int change_offline(const char* command, bool guarded, const std::function<int(std::string*)>& change) {
  // A write past a file-size limit then fails with EFBIG and is said and
  // taken back as any failed write, instead of ending the tool unheard.
  signal(SIGXFSZ, SIG_IGN);
  OfflineGuard guard;
  std::string why;
  if (guarded && !guard.acquire(&why)) {
    const int error = errno;
    tool_error("%s: %s", command, why.c_str());
    return offline_status(command, error);
  }
  std::string made;
  int status = change(&made);
  if (!made.empty()) audit("%s", made.c_str());
  return status;
}

int cmd_restore(const char* dump_file, bool dry_run) {
  return change_offline("restore", !dry_run, [dump_file, dry_run](std::string* change) {
    return restore_database(fixed_db_files(), dump_file, change, dry_run);
  });
}
