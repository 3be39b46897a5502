#include "daemon/startup.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/byte_order.h"
#include "base/file_lock.h"
#include "base/io.h"
#include "base/paths.h"
#include "base/safe_fs.h"
#include "base/unique_fd.h"
#include "daemon/descriptors.h"
#include "daemon/loop.h"
#include "daemon/server_socket.h"
#include "handlers/handlers.h"
#include "registry/proc.h"
#include "userdb/check.h"
#include "userdb/header.h"
#include "userdb/journal.h"
#include "userdb/user_dirs.h"
#include "userdir/owner.h"

namespace {

constexpr char PERMISSION_DENIED[] = "Permission denied\n";
constexpr char ANOTHER_DAEMON[] = "Error : Another vimumngdaemon might be running.\n";
// The daemon's handshake word when another daemon holds the running lock;
// a failure of its own is sent as the negated exit status.
constexpr int32_t WORD_ANOTHER = -1;

// The two refusals that scripts rely on, on standard output.
void say(const char* message) {
  fputs(message, stdout);
  fflush(stdout);
}

// What failed, on standard error, where the starter's caller (and the
// service manager's journal) reads it.
[[gnu::format(printf, 1, 2)]] void fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  fputs("vimumngdaemon: ", stderr);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
  fflush(stderr);
}

bool started_by_root() {
  const passwd* root = getpwnam("root");
  return root != nullptr && root->pw_uid == getuid();
}

// Every registered client is watched through a descriptor of its own, so
// the soft limit on descriptors is raised to the hard one.
void allow_descriptors_for_watches() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Record positions in the user-info file are 32-bit: what it may grow to.
constexpr unsigned long long DATABASE_SIZE_MAX = 0xFFFFFFFFull;

// A limit on file size below what the database may grow to makes some
// later add fail; said at the start, where the administrator looks.
void warn_of_file_size_limit() {
  rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
  if (static_cast<unsigned long long>(limit.rlim_cur) >= DATABASE_SIZE_MAX) return;
  fprintf(stderr,
          "vimumngdaemon: warning: the limit on file size is %llu bytes, less than the %llu bytes the user "
          "database %s may grow to: a change past it fails (raise it with 'ulimit -f unlimited' or "
          "LimitFSIZE=infinity)\n",
          static_cast<unsigned long long>(limit.rlim_cur), DATABASE_SIZE_MAX, USERINFO_FILE);
  fflush(stderr);
}

enum class Lock { TAKEN, HELD_BY_ANOTHER, FAILED };

// Opens the lock file at path, creating it when missing, and takes its
// lock into *fd. FAILED has said why; a serving daemon never goes without
// its lock, since two daemons on one database can lose changes.
Lock take_lock(const char* path, const char* what, UniqueFd* fd) {
  *fd = open_regular(path, O_RDWR | O_NOFOLLOW);
  if (!*fd && errno == ENOENT) *fd = open_regular(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0644);
  if (!*fd && errno == NOT_REGULAR_FILE) {
    fail("the %s %s is not a regular file: remove it, then start again", what, path);
    return Lock::FAILED;
  }
  if (!*fd) {
    fail("cannot open the %s %s: %s", what, path, strerror(errno));
    return Lock::FAILED;
  }
  if (file_lock(fd->get())) return Lock::TAKEN;
  int error = errno;
  if (error == EAGAIN || error == EACCES) return Lock::HELD_BY_ANOTHER;
  fail("cannot lock the %s %s: %s", what, path, strerror(error));
  fd->reset();
  return Lock::FAILED;
}

// The running lock's file can be removed with the run directory; the
// database's directory cannot while the database lives, so the serving
// daemon also holds a lock on the directory it opened, where a second one
// and the tool find it. False, having said why, when the directory cannot
// be opened. Anyone may lock it for good, so a directory locked by another
// is only a warning: the daemon serves without that lock.
bool take_database_lock(UniqueFd* fd) {
  fd->reset(open(SYSTEM_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!*fd) {
    fail("cannot open the database directory %s to lock it: %s", SYSTEM_DIR, strerror(errno));
    return false;
  }
  if (!dir_lock(fd->get())) {
    fprintf(stderr,
            "vimumngdaemon: warning: cannot lock the database directory %s (%s): should the run directory %s "
            "be removed, this daemon could not be found there\n",
            SYSTEM_DIR, strerror(errno), RUN_DIR);
    fflush(stderr);
  }
  return true;
}

// True when a daemon accepts connections on the request socket: one whose
// running lock file was removed still serves there, and a second daemon
// must not start beside it.
bool socket_served() {
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", SOCKET_PATH);
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  // A full backlog also means that someone listens.
  return errno == EAGAIN || errno == EINPROGRESS;
}

// Says what is wrong with the header of the database file at path (with
// its signature); false when nothing is, or an optional file is missing.
bool explain_header(const char* path, const char* what, const char* signature, bool optional) {
  UniqueFd fd = open_regular(path, O_RDONLY);
  if (!fd) {
    if (errno == ENOENT && optional) return false;
    struct stat st;
    if (errno == NOT_REGULAR_FILE && lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) errno = EISDIR;
    if (errno == NOT_REGULAR_FILE) {
      fail("the %s %s is not a regular file: move it away and put the database back (see 'vimumngctl check')",
           what, path);
      return true;
    }
    fail("cannot read the %s %s: %s", what, path, strerror(errno));
    return true;
  }
  unsigned char header[SIGNATURE_SIZE + 4];
  ssize_t got = pread_full(fd.get(), header, sizeof header, 0);
  if (got < 0) {
    fail("cannot read the %s %s: %s", what, path, strerror(errno));
  } else if (got < static_cast<ssize_t>(sizeof header)) {
    fail("the %s %s is damaged: it has %zd bytes, fewer than its header (see 'vimumngctl check')", what, path, got);
  } else if (memcmp(header, signature, SIGNATURE_SIZE) != 0) {
    fail("the %s %s is damaged: it does not begin with its signature (see 'vimumngctl check')", what, path);
  } else if (be32_get(header + SIGNATURE_SIZE) < FORMAT_VERSION) {
    fail("the %s %s has an older format version (0x%08x) than 0x%08x", what, path,
         be32_get(header + SIGNATURE_SIZE), FORMAT_VERSION);
  } else {
    return false;
  }
  return true;
}

// Says why the user database failed its check at start-up (created: after
// an empty one was to be made where none existed).
void explain_database_failure(bool created) {
  if (created && access(SYSTEM_DIR, W_OK | X_OK) != 0) {
    fail("no user database %s, and none can be made in %s: %s (run 'vimumngctl setup' on a new machine)",
         USERINFO_FILE, SYSTEM_DIR, strerror(errno));
    return;
  }
  if (explain_header(USERINFO_FILE, "user database", USERINFO_SIGNATURE, false)) return;
  if (explain_header(PATHINFO_FILE, "path-info file", PATHINFO_SIGNATURE, true)) return;
  fail("the user database %s failed its check", USERINFO_FILE);
}

// The whole check that 'vimumngctl check' makes: a free list pointing
// into live records, say, would let the next add overwrite a user. Notes
// and stray directories do not stop the start; a fault or a file that
// cannot be read does, in words.
ResultCode check_whole_database() {
  CheckReport report;
  if (db_check(USERINFO_FILE, PATHINFO_FILE, &report, USERS_DIR) == MNG_OK) return MNG_OK;
  if (!report.unreadable.empty()) {
    fail("the user database cannot be checked: %s", report.unreadable.front().c_str());
  } else if (!report.faults.empty()) {
    size_t count = report.faults.size();
    fail("the user database %s is damaged: %zu fault%s, the first: %s (run 'vimumngctl check' to see them "
         "all, and 'vimumngctl repair' to salvage its users)",
         USERINFO_FILE, count, count == 1 ? "" : "s", report.faults.front().line.c_str());
  } else {
    fail("the user database %s failed its check (run 'vimumngctl check')", USERINFO_FILE);
  }
  return MNG_ERR_FILE;
}

// The user database's start-up check, creating an empty one where none
// exists; a failure has been explained.
ResultCode check_database() {
  ResultCode result = udb_check();
  if (result != MNG_OK) {
    struct stat st;
    if (lstat(USERINFO_FILE, &st) == 0 || errno != ENOENT) {
      explain_database_failure(false);
      return result;
    }
    udb_create();
    result = udb_check();
    if (result != MNG_OK) {
      explain_database_failure(true);
      return result;
    }
  }
  // A change that a crash interrupted is finished before anyone reads.
  std::string unfit;
  result = udb_journal_recover(&unfit);
  if (result != MNG_OK && !unfit.empty()) {
    fail("the journal %s%s holds a change that was not made on the user database %s (%s): the journal is "
         "kept; run 'vimumngctl check', then 'vimumngctl restore' from a dump or 'vimumngctl repair'",
         USERINFO_FILE, JOURNAL_SUFFIX, USERINFO_FILE, unfit.c_str());
  } else if (result != MNG_OK) {
    fail("a change to the user database %s that a crash interrupted cannot be finished from its journal "
         "%s%s (see 'vimumngctl check')",
         USERINFO_FILE, USERINFO_FILE, JOURNAL_SUFFIX);
    return result;
  }
  if (result != MNG_OK) return result;
  // And then the directories of that change.
  for (const std::string& line : udb_dir_recover()) fprintf(stderr, "vimumngdaemon: %s\n", line.c_str());
  return check_whole_database();
}

// Points the standard streams at /dev/null, so that no caller who reads
// the starter's output (x=$(vimumngdaemon), a pipe, ssh) waits on the
// serving daemon. False, having said why, when /dev/null cannot be had.
bool detach_streams() {
  UniqueFd null(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null) {
    fail("cannot open /dev/null for the daemon's standard streams: %s", strerror(errno));
    return false;
  }
  fflush(stdout);
  fflush(stderr);
  for (int stream = 0; stream <= 2; ++stream) {
    if (dup2(null.get(), stream) < 0) {
      fail("cannot point the daemon's standard streams at /dev/null: %s", strerror(errno));
      return false;
    }
  }
  return true;
}

// Opens /dev/null into each of the standard streams that the caller left
// closed, so that no lock file or socket of the daemon takes its number:
// pointing the streams at /dev/null later would close that descriptor.
void fill_closed_streams() {
  for (;;) {
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0) return;
    if (fd > 2) {
      close(fd);
      return;
    }
  }
}

void write_word(const UniqueFd& fd, int32_t word) { (void)write_all(fd.get(), &word, sizeof word); }

// The serving process: takes the running lock, reports to the starter over
// the pipe, serves, and shuts down in order.
int run_daemon(UniqueFd&& pipe_write) {
  UniqueFd to_starter(std::move(pipe_write));
  UniqueFd run_lock;
  switch (take_lock(RUN_LOCK_PATH, "running lock file", &run_lock)) {
    case Lock::TAKEN:
      break;
    case Lock::HELD_BY_ANOTHER:
      say(ANOTHER_DAEMON);
      write_word(to_starter, WORD_ANOTHER);
      return 0;
    case Lock::FAILED:
      write_word(to_starter, -START_NO_LOCK);
      return START_NO_LOCK;
  }
  UniqueFd database_lock;
  if (!take_database_lock(&database_lock)) {
    write_word(to_starter, -START_NO_LOCK);
    return START_NO_LOCK;
  }
  if (dir_lock_root_holder(SYSTEM_DIR) > 0) {
    say(ANOTHER_DAEMON);
    write_word(to_starter, WORD_ANOTHER);
    return 0;
  }
  if (!detach_streams()) {
    write_word(to_starter, -START_DAEMON_ENDED);
    return START_DAEMON_ENDED;
  }
  write_word(to_starter, static_cast<int32_t>(getpid()));
  to_starter.reset();
  daemon_started_at = time(nullptr);

  request_loop(server_socket_fd());

  server_unlisten();
  proc_free_all(1);
  file_unlock(run_lock.get());
  run_lock.reset();
  database_lock.reset();
  chmod(RUN_LOCK_PATH, 0644);
  return 0;
}

// The starter's wait for the daemon's word: its exit status. A failed
// daemon has said why; the socket made for it goes with it.
int wait_for_handshake(UniqueFd&& pipe_read) {
  UniqueFd from_daemon(std::move(pipe_read));
  int32_t word = 0;
  ssize_t got = read_full(from_daemon.get(), &word, sizeof word);
  if (got == static_cast<ssize_t>(sizeof word) && word > 0) return START_OK;
  server_unlisten();
  if (got != static_cast<ssize_t>(sizeof word)) {
    fail("the daemon ended before it served");
    return START_DAEMON_ENDED;
  }
  if (word == WORD_ANOTHER) return START_OK;
  return word < -1 && word >= -255 ? static_cast<int>(-word) : START_DAEMON_ENDED;
}

// Forks the serving daemon; the exit status of the calling process.
int fork_daemon(UniqueFd&& start_lock) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    fail("cannot make a pipe to the daemon: %s", strerror(errno));
    server_unlisten();
    return START_NO_PROCESS;
  }
  UniqueFd pipe_read(pipe_fds[0]);
  UniqueFd pipe_write(pipe_fds[1]);
  pid_t child = fork();
  if (child < 0) {
    fail("cannot start the daemon's process: %s", strerror(errno));
    server_unlisten();
    return START_NO_PROCESS;
  }
  if (child == 0) {
    // The starter's lock is its own; the daemon's copy only takes a
    // descriptor.
    start_lock.reset();
    pipe_read.reset();
    return run_daemon(std::move(pipe_write));
  }
  pipe_write.reset();
  return wait_for_handshake(std::move(pipe_read));
}

}  // namespace

int daemon_main() {
  close_inherited_descriptors();
  fill_closed_streams();
  if (!started_by_root()) {
    say(PERMISSION_DENIED);
    return START_OK;
  }
  umask(077);
  allow_descriptors_for_watches();
  // A reply or wake-up byte to a peer that has gone must not end the daemon.
  signal(SIGPIPE, SIG_IGN);
  // Nor a write past the limit on file size: it fails with EFBIG, and the
  // change is taken back as after any failed write.
  signal(SIGXFSZ, SIG_IGN);
  warn_of_file_size_limit();

  DescriptorNeed need;
  if (!descriptors_suffice(&need)) {
    fail("too few descriptors: the limit on open files is %ld and %d are open at the start, but serving "
         "a request needs %d (raise the limit to at least %d)",
         need.limit, need.open, need.needed, need.needed);
    return START_FEW_DESCRIPTORS;
  }

  if (mkdir(RUN_DIR, 0700) != 0 && errno != EEXIST) {
    fail("cannot create the directory %s: %s", RUN_DIR, strerror(errno));
    return START_NO_RUN_DIR;
  }
  snprintf(lib_server_dir, sizeof lib_server_dir, "%s", LIB_SERVER_DIR);

  // Held until the starter exits.
  UniqueFd start_lock;
  switch (take_lock(START_LOCK_PATH, "start lock file", &start_lock)) {
    case Lock::TAKEN:
      break;
    case Lock::HELD_BY_ANOTHER:
      say(ANOTHER_DAEMON);
      return START_OK;
    case Lock::FAILED:
      return START_NO_LOCK;
  }
  // The probe: a serving daemon holds the running lock. The file is made
  // here when missing, so that a lock file that cannot be used stops the
  // start before the socket is made.
  {
    UniqueFd probe;
    switch (take_lock(RUN_LOCK_PATH, "running lock file", &probe)) {
      case Lock::TAKEN:
        file_unlock(probe.get());
        break;
      case Lock::HELD_BY_ANOTHER:
        say(ANOTHER_DAEMON);
        return START_OK;
      case Lock::FAILED:
        return START_NO_LOCK;
    }
  }
  // One whose run directory was removed holds only its database's lock.
  if (dir_lock_root_holder(SYSTEM_DIR) > 0 || socket_served()) {
    say(ANOTHER_DAEMON);
    return START_OK;
  }

  ResultCode checked = check_database();
  if (checked != MNG_OK) return static_cast<unsigned char>(checked);

  if (proc_load() != MNG_OK) {
    fail("the pid list file %s is not a regular file: remove it, then start again", PROC_LIST_PATH);
    return START_NO_RUN_DIR;
  }
  if (server_listen() != MNG_OK) {
    fail("cannot make the request socket %s: %s", SOCKET_PATH, strerror(errno));
    return START_NO_SOCKET;
  }
  proc_sweep(0, 1);

  if (const passwd* nobody = getpwnam("nobody")) {
    default_owner = {nobody->pw_uid, nobody->pw_gid};
  }
  return fork_daemon(std::move(start_lock));
}
