#include "daemon/startup.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "base/file_lock.h"
#include "base/io.h"
#include "base/paths.h"
#include "base/unique_fd.h"
#include "daemon/loop.h"
#include "daemon/server_socket.h"
#include "handlers/handlers.h"
#include "registry/proc.h"
#include "userdb/header.h"
#include "userdb/journal.h"
#include "userdir/owner.h"

namespace {

constexpr char PERMISSION_DENIED[] = "Permission denied\n";
constexpr char ANOTHER_DAEMON[] = "Error : Another vimumngdaemon might be running.\n";
constexpr int STATUS_NO_RUN_DIR = 255;

void say(const char* message) {
  fputs(message, stdout);
  fflush(stdout);
}

// Opens a lock file, creating it when it cannot be opened; empty when
// neither works.
UniqueFd open_lock_file(const char* path) {
  UniqueFd fd(open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) fd.reset(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  return fd;
}

bool started_by_root() {
  const passwd* root = getpwnam("root");
  return root != nullptr && root->pw_uid == getuid();
}

// True while a serving daemon holds the running lock.
bool daemon_running() {
  UniqueFd fd(open(RUN_LOCK_PATH, O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return false;
  bool granted = file_lock(fd.get());
  if (granted) file_unlock(fd.get());
  return !granted;
}

ResultCode check_database() {
  ResultCode result = udb_check();
  if (result != MNG_OK) {
    struct stat st;
    if (lstat(USERINFO_FILE, &st) == 0 || errno != ENOENT) return result;
    udb_create();
    result = udb_check();
    if (result != MNG_OK) return result;
  }
  // A change that a crash interrupted is finished before anyone reads.
  return udb_journal_recover();
}

void write_word(const UniqueFd& fd, int32_t word) { (void)write_all(fd.get(), &word, sizeof word); }

// The serving process: takes the running lock, reports to the starter over
// the pipe, serves, and shuts down in order.
int run_daemon(UniqueFd&& pipe_write) {
  UniqueFd to_starter(std::move(pipe_write));
  UniqueFd run_lock = open_lock_file(RUN_LOCK_PATH);
  if (run_lock && !file_lock(run_lock.get())) {
    say(ANOTHER_DAEMON);
    write_word(to_starter, -1);
    return 0;
  }
  write_word(to_starter, static_cast<int32_t>(getpid()));
  to_starter.reset();
  daemon_started_at = time(nullptr);

  request_loop();

  server_unlisten();
  proc_free_all(1);
  if (run_lock) {
    file_unlock(run_lock.get());
    run_lock.reset();
    chmod(RUN_LOCK_PATH, 0644);
  }
  return 0;
}

// The starter's wait for the daemon's 4-byte word (its value is not used).
void wait_for_handshake(UniqueFd&& pipe_read) {
  UniqueFd from_daemon(std::move(pipe_read));
  unsigned char word[4];
  (void)read_full(from_daemon.get(), word, sizeof word);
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

}  // namespace

int daemon_main() {
  if (!started_by_root()) {
    say(PERMISSION_DENIED);
    return 0;
  }
  umask(077);
  allow_descriptors_for_watches();
  // A reply or wake-up byte to a peer that has gone must not end the daemon.
  signal(SIGPIPE, SIG_IGN);

  if (mkdir(RUN_DIR, 0700) != 0 && errno != EEXIST) return STATUS_NO_RUN_DIR;
  snprintf(lib_server_dir, sizeof lib_server_dir, "%s", LIB_SERVER_DIR);

  // Held until the starter exits.
  UniqueFd start_lock = open_lock_file(START_LOCK_PATH);
  if (start_lock && !file_lock(start_lock.get())) {
    say(ANOTHER_DAEMON);
    return 0;
  }
  if (daemon_running()) {
    say(ANOTHER_DAEMON);
    return 0;
  }

  ResultCode checked = check_database();
  if (checked != MNG_OK) return static_cast<unsigned char>(checked);

  proc_load();
  if (server_listen() != MNG_OK) return static_cast<unsigned char>(MNG_ERR_LISTEN);
  proc_sweep(0, 1);

  if (const passwd* nobody = getpwnam("nobody")) {
    default_owner = {nobody->pw_uid, nobody->pw_gid};
  }

  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return 0;
  UniqueFd pipe_read(pipe_fds[0]);
  UniqueFd pipe_write(pipe_fds[1]);
  pid_t child = fork();
  if (child < 0) return 0;
  if (child == 0) {
    pipe_read.reset();
    return run_daemon(std::move(pipe_write));
  }
  pipe_write.reset();
  wait_for_handshake(std::move(pipe_read));
  return 0;
}
