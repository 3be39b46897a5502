// The daemon's start-up, single-instance protocol and shutdown, run as the
// real binary with its real paths inside the sandbox.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "daemon/startup.h"
#include "tests/integration/tool_run.h"
#include "tests/support/client.h"
#include "tests/support/files.h"
#include "tests/support/hang_guard.h"
#include "tests/support/sandbox.h"
#include "tests/userdb/userinfo_builder.h"
#include "vimu/protocol.h"

namespace {

// Starts the real daemon inside a sandbox and judges it by what a caller can see: exit status,
// printed output, the files it makes and its replies on the request socket. Most tests arrange a
// state on disk, call sandbox::start_daemon or sandbox::start_serving, then probe the result with
// serves() and sandbox::daemon_pid(). The two probes answer different questions, since a daemon
// can serve while no process holds the lock file at its path. A refused second start also exits
// with 0, so those tests compare the output with ANOTHER. Tests that fork a starter themselves do
// so to control the descriptors the daemon inherits.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const std::string RUN_DIR = "/var/run/vimuserver";
const std::string SOCKET = RUN_DIR + "/vimuusermanagedaemon";
const std::string RUN_LOCK = RUN_DIR + "/cvimumngdaemonx.dat";
const std::string START_LOCK = RUN_DIR + "/pvimumngdaemonx.dat";
const std::string USERINFO = "/var/opt/vimuzo/system/vimuuserinfo.dat";
// Compared as the whole output. The status of such a start is 0, the same as that of a start that
// succeeds, so this text is what tells the two apart.
const std::string ANOTHER = "Error : Another vimumngdaemon might be running.\n";

// Builds the exact 2048 bytes a first start must write: 27 characters of signature and a NUL fill
// offsets 0 to 27, the version takes 28 to 31, and 2016 zero bytes follow. The damage cases
// further down rely on these offsets.
std::string empty_userinfo() {
  std::string bytes = std::string("VIMU-Server User-Info      ") + '\0';
  // The length is given because the literal begins with a NUL; built without it, the string would
  // be empty and the version would be lost.
  bytes += std::string("\x00\x02\x00\x00", 4);
  bytes += std::string(2048 - bytes.size(), '\0');
  return bytes;
}

// Makes one full request and accepts only a reply of 29 bytes that begins with 'C'. No reply at
// all counts as not serving, so the tests also use this to show that nothing answers.
bool serves() {
  Bytes reply = exchange(frame(REQ_GET_SERVER_DIR, getpid()), SOCKET, 3000);
  return reply.size() == 29 && reply[0] == 'C';
}

// A raw stream socket bound at, or connected to, the daemon's socket path;
// empty when that fails.
enum class At { BIND, CONNECT };
// The caller owns the returned descriptor. BIND leaves a socket file that outlives the descriptor,
// and as listen is not called, nothing can connect to it.
UniqueFd socket_at_daemon_path(At at) {
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", SOCKET.c_str());
  const auto* address = reinterpret_cast<const sockaddr*>(&addr);
  int rc = at == At::BIND ? bind(fd.get(), address, sizeof addr) : connect(fd.get(), address, sizeof addr);
  // The conditional operator would copy fd if it were not moved explicitly. On failure fd is
  // closed as the function returns.
  return rc == 0 ? std::move(fd) : UniqueFd();
}

// Comparing this number before and after a second start shows whether the socket file was
// replaced, which its path alone would not. lstat looks at the entry itself and does not follow a
// link. A path that does not exist gives 0.
ino_t inode_of(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class StartupTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // A skip or failure in the base set-up returns only from that function, so it has to be asked
    // for here before the fixture tree is installed.
    if (stopped()) return;
    sandbox::install_fixture_tree();
  }
};

TEST_F(StartupTest, OrdinaryUserIsRefusedAndNothingIsCreated) {
  if (!sandbox::real_root()) return sandbox::skip_or_fail("needs host root to run the daemon as another user");
  sandbox::StartResult started = sandbox::start_daemon(65534);
  // The refusal also exits with 0, so the message and the absence of both paths are what prove
  // that nothing was started.
  EXPECT_EQ(started.status, 0);
  EXPECT_EQ(started.output, "Permission denied\n");
  EXPECT_FALSE(path_exists(RUN_DIR));
  EXPECT_FALSE(path_exists(USERINFO));
}

TEST_F(StartupTest, FirstStartCreatesAnEmptyDatabaseAndServes) {
  sandbox::StartResult started = sandbox::start_daemon();
  ASSERT_EQ(started.status, 0) << started.output;
  EXPECT_EQ(started.output, "");
  EXPECT_EQ(read_file(USERINFO), empty_userinfo());
  EXPECT_EQ(path_mode(USERINFO), 0600);
  EXPECT_EQ(path_mode(RUN_DIR), 0700);
  EXPECT_EQ(path_mode(SOCKET), 0700);
  EXPECT_TRUE(serves());
}

// Runs the daemon binary with args, its streams kept apart.
tool::Run run_daemon_with(const std::vector<std::string>& args) {
  tool::How how;
  how.program = VIMU_DAEMON_PATH;
  return tool::run(args, how);
}

TEST_F(StartupTest, ArgumentsAreAnsweredOrRefusedAndStartNothing) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;  // in standard output
    const char* err;  // in standard error
  };
  // In the last two refusals a stray operand decides: after "--" the word --help is an operand and
  // no longer an option, and a real --help does not excuse the operand behind it.
  const Case cases[] = {
      {{"--help"}, 0, "usage: vimumngdaemon [--help] [--version]\n", ""},
      {{"-h"}, 0, "see vimumngdaemon(8)", ""},
      {{"--version"}, 0, "vimumngdaemon " VIMU_VERSION "\n", ""},
      {{"--bogus"}, 2, "", "unrecognized option '--bogus'"},
      {{"-x"}, 2, "", "usage: vimumngdaemon"},
      {{"start"}, 2, "", "takes no arguments, but was given 'start'"},
      {{"--", "--help"}, 2, "", "given '--help'"},
      {{"--help", "stray"}, 2, "", "given 'stray'"},
  };
  for (const Case& c : cases) {
    std::string what = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    tool::Run r = run_daemon_with(c.args);
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_TRUE(has(r.out, c.out)) << what << ": " << r.out;
    EXPECT_TRUE(has(r.err, c.err)) << what << ": " << r.err;
    // Each refusal must also point to the manual page, whatever its own words are.
    if (c.status != 0) {
      EXPECT_TRUE(has(r.err, "see vimumngdaemon(8)")) << what << ": " << r.err;
    }
    // Checked after every case, so a command line that starts the daemon is reported under its own
    // arguments.
    EXPECT_FALSE(path_exists(RUN_DIR)) << what << ": something started";
    EXPECT_FALSE(path_exists(USERINFO)) << what;
  }
}

// x=$(vimumngdaemon) and vimumngdaemon | logger end when the starter does.
TEST_F(StartupTest, ServingDaemonHoldsNoneOfTheStartersStreams) {
  int fds[2];
  // Close-on-exec keeps both original ends out of the daemon. The copies made by dup2 do not carry
  // the flag, so the daemon gets the pipe at 0, 1 and 2 only.
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  pid_t starter = fork();
  if (starter == 0) {
    dup2(write_end.get(), 0);
    dup2(write_end.get(), 1);
    dup2(write_end.get(), 2);
    execl(VIMU_DAEMON_PATH, "vimumngdaemon", static_cast<char*>(nullptr));
    // Reached only if the exec fails. Leaving with _exit keeps the forked copy of the test program
    // from running on, and 127 fails the status check in the parent.
    _exit(127);
  }
  // The parent must give up its own write end, or the read below would never come to an end even
  // with a well-behaved daemon.
  write_end.reset();
  int status = -1;
  ASSERT_EQ(waitpid(starter, &status, 0), starter);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string said;
  {
    // A daemon that kept a copy of the pipe would block the read for as long as it runs, so the
    // guard is what turns that into a failure.
    HangGuard guard("reading the starter's output to its end (the daemon holds the pipe)", 60);
    char buffer[256];
    // read returns 0 only when no process holds the write end any more, which makes leaving this
    // loop the proof the test is after.
    for (ssize_t n; (n = read(read_end.get(), buffer, sizeof buffer)) > 0;) said.append(buffer, n);
  }
  EXPECT_EQ(said, "");
  pid_t daemon = sandbox::daemon_pid();
  ASSERT_GT(daemon, 0);
  for (int stream = 0; stream <= 2; ++stream) {
    // readlink adds no terminator. The zeroed buffer and the length of one less than its size
    // leave a NUL at the end for the comparison.
    char target[64] = {};
    std::string link = "/proc/" + std::to_string(daemon) + "/fd/" + std::to_string(stream);
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0) << link;
    EXPECT_STREQ(target, "/dev/null") << link;
  }
  EXPECT_TRUE(serves());
}

// Descriptors above the streams that the caller left open: a pipe that a
// reader waits on to its end, and a file.
TEST_F(StartupTest, ServingDaemonHoldsNoInheritedDescriptor) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  const std::string kept = "/var/opt/inherited-file";
  ASSERT_TRUE(write_file(kept, ""));
  pid_t starter = fork();
  if (starter == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    // The copy at 7 survives the exec because dup2 clears close-on-exec, while write_end itself is
    // closed by it.
    dup2(write_end.get(), 7);
    dup2(open(kept.c_str(), O_RDONLY), 5);
    execl(VIMU_DAEMON_PATH, "vimumngdaemon", static_cast<char*>(nullptr));
    _exit(127);
  }
  write_end.reset();
  int status = -1;
  ASSERT_EQ(waitpid(starter, &status, 0), starter);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  {
    HangGuard guard("reading the pipe at descriptor 7 to its end (the daemon holds it)", 20);
    char buffer[16];
    while (read(read_end.get(), buffer, sizeof buffer) > 0) {
    }
  }
  pid_t daemon = sandbox::daemon_pid();
  ASSERT_GT(daemon, 0);
  const std::string fd_dir = "/proc/" + std::to_string(daemon) + "/fd/";
  for (int fd : {5, 7}) {
    char target[256] = {};
    ssize_t length = readlink((fd_dir + std::to_string(fd)).c_str(), target, sizeof target - 1);
    // Either outcome is fine: the number is closed, so readlink fails, or the daemon has reused it
    // for something of its own. Only the inherited pipe or the inherited file at that number fails
    // the test.
    EXPECT_TRUE(length < 0 || (!has(target, "pipe:") && kept != target)) << fd << " -> " << target;
  }
  EXPECT_TRUE(serves());
}

// Started with its standard streams closed, the daemon's own descriptors
// must not take their numbers: pointing the streams at /dev/null would
// then close its running lock.
TEST_F(StartupTest, StartWithClosedStreamsKeepsTheRunningLock) {
  pid_t starter = fork();
  if (starter == 0) {
    close(0);
    close(1);
    close(2);
    execl(VIMU_DAEMON_PATH, "vimumngdaemon", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = -1;
  ASSERT_EQ(waitpid(starter, &status, 0), starter);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The pid is found through the running lock, so a daemon that serves but has lost its lock gives
  // -1 here.
  pid_t daemon = sandbox::daemon_pid();
  ASSERT_GT(daemon, 0) << "the serving daemon lost its running lock";
  EXPECT_TRUE(serves());
  // A second start checks the same lock from the other side: it must be turned away and the first
  // daemon must remain its holder.
  sandbox::StartResult second = sandbox::start_daemon();
  EXPECT_EQ(second.output, ANOTHER);
  EXPECT_EQ(sandbox::daemon_pid(), daemon);
}

TEST_F(StartupTest, DamagedDatabaseStopsTheStartAndIsLeftAlone) {
  struct Case {
    const char* what;
    size_t offset;
    std::string bytes;
    int status;
    const char* words;
  };
  // Read as one big-endian number, the current version 00 02 00 00 is 131072. The first case, 00
  // 01 FF FF, is 131071, just one below it, and the swapped bytes 00 00 02 00 make 512, so both
  // count as older. The other two cases touch offsets 0 to 27 and spoil the signature instead.
  const Case cases[] = {
      {"older version", 28, std::string("\x00\x01\xFF\xFF", 4), 241, "has an older format version"},
      {"version written little-endian", 28, std::string("\x00\x00\x02\x00", 4), 241,
       "has an older format version"},
      {"signature without its NUL", 27, " ", 248, "is damaged"},
      {"other signature", 0, "XIMU", 248, "is damaged"},
  };
  for (const Case& c : cases) {
    // Each case starts from a good file again, so only its own bytes differ. The replacement has
    // the length of what it replaces, which keeps the file at 2048 bytes.
    std::string damaged = empty_userinfo();
    damaged.replace(c.offset, c.bytes.size(), c.bytes);
    ASSERT_TRUE(write_file(USERINFO, damaged, 0600));
    sandbox::StartResult started = sandbox::start_daemon();
    EXPECT_EQ(started.status, c.status) << c.what;
    EXPECT_TRUE(has(started.output, "vimumngdaemon: the user database " + USERINFO)) << started.output;
    EXPECT_TRUE(has(started.output, c.words)) << c.what << ": " << started.output;
    // The file must stay as it was byte for byte, so that a refused start takes nothing from a
    // later repair or from the version it belongs to.
    EXPECT_EQ(read_file(USERINFO), damaged) << c.what;
    EXPECT_FALSE(path_exists(SOCKET)) << c.what;
  }
  // Ten bytes do not even hold the signature. That is reported with the status for damage, not
  // treated as an empty database to be filled in.
  ASSERT_TRUE(write_file(USERINFO, "short file", 0600));
  EXPECT_EQ(sandbox::start_daemon().status, 248);
}

// The start judges the whole file, not only its header: a free list into
// a live record would let the next add overwrite that user.
TEST_F(StartupTest, DamageBeyondTheHeaderStopsTheStartButNotesAndStraysDoNot) {
  UserInfoFileBuilder builder;
  builder.add("taro").add("hanako");
  std::string damaged = builder.build();
  // Points the head of the free list at taro's record while that record is still in use. The
  // header's signature and version stay valid, so a check of those alone would let this file pass.
  set_be32(damaged, udb_fixture::FREE_HEAD, builder.position("taro"));
  ASSERT_TRUE(write_file(USERINFO, damaged, 0600));
  sandbox::StartResult refused = sandbox::start_daemon();
  EXPECT_EQ(refused.status, START_DATABASE_DAMAGED);
  EXPECT_TRUE(has(refused.output, "vimumngdaemon: the user database " + USERINFO + " is damaged: ")) << refused.output;
  EXPECT_TRUE(has(refused.output, "'vimumngctl check'")) << refused.output;
  EXPECT_TRUE(has(refused.output, "'vimumngctl repair'")) << refused.output;
  EXPECT_EQ(read_file(USERINFO), damaged);
  EXPECT_FALSE(path_exists(SOCKET));
  // Beside the socket, the running lock must be free too: a refused start leaves no process behind
  // that holds it.
  EXPECT_EQ(sandbox::daemon_pid(), -1);

  // A partial record at the end is a note, a directory of no user a stray.
  ASSERT_TRUE(write_file(USERINFO, builder.build() + std::string(30, '\0'), 0600));
  // Both stored users get their directories, so the only oddity under users/ is the directory that
  // belongs to nobody.
  ASSERT_TRUE(make_dirs("/var/opt/vimuzo/users/taro") && make_dirs("/var/opt/vimuzo/users/hanako") &&
              make_dirs("/var/opt/vimuzo/users/nobody-at-all"));
  sandbox::StartResult started = sandbox::start_daemon();
  EXPECT_EQ(started.status, 0) << started.output;
  EXPECT_EQ(started.output, "");
  EXPECT_TRUE(serves());
}

TEST_F(StartupTest, DatabaseThatCannotBeReadOrMadeIsNamedWithItsError) {
  // A directory in the file's place exists but cannot be read as a file, which separates this case
  // from a database that is absent and may be created.
  ASSERT_EQ(mkdir(USERINFO.c_str(), 0700), 0);
  sandbox::StartResult unreadable = sandbox::start_daemon();
  EXPECT_EQ(unreadable.status, 248);
  EXPECT_EQ(unreadable.output, "vimumngdaemon: cannot read the user database " + USERINFO + ": Is a directory\n");
  ASSERT_EQ(rmdir(USERINFO.c_str()), 0);

  // With the parent directory gone, the start must not make it again. It names the set-up command
  // instead, and the check below confirms that the directory is still absent.
  remove_tree("/var/opt/vimuzo/system");
  sandbox::StartResult missing = sandbox::start_daemon();
  EXPECT_EQ(missing.status, 248);
  EXPECT_EQ(missing.output, "vimumngdaemon: no user database " + USERINFO +
                                ", and none can be made in /var/opt/vimuzo/system/: No such file or directory "
                                "(run 'vimumngctl setup' on a new machine)\n");
  EXPECT_FALSE(path_exists("/var/opt/vimuzo/system"));
  EXPECT_FALSE(path_exists(SOCKET));
}

// The daemon never serves without its running lock, and a start lock that
// cannot be used stops the start too: two daemons on one database can
// lose changes.
TEST_F(StartupTest, LockFileThatCannotBeUsedStopsTheStart) {
  enum Kind { DIRECTORY, FIFO, READ_ONLY };  // read-only: a read-only mount over the file
  struct Case {
    const char* what;
    std::string path;
    Kind kind;
    std::string words;
  };
  const Case cases[] = {
      {"running lock a directory", RUN_LOCK, DIRECTORY,
       "cannot open the running lock file " + RUN_LOCK + ": Is a directory"},
      {"start lock a directory", START_LOCK, DIRECTORY,
       "cannot open the start lock file " + START_LOCK + ": Is a directory"},
      {"running lock a FIFO", RUN_LOCK, FIFO,
       "the running lock file " + RUN_LOCK + " is not a regular file: remove it, then start again"},
      {"start lock a FIFO", START_LOCK, FIFO,
       "the start lock file " + START_LOCK + " is not a regular file: remove it, then start again"},
      {"running lock read-only", RUN_LOCK, READ_ONLY,
       "cannot open the running lock file " + RUN_LOCK + ": Read-only file system"},
  };
  for (const Case& c : cases) {
    // Made afresh for each case, since the end of the loop removes the whole directory along with
    // the lock file under test.
    make_dirs(RUN_DIR, 0700);
    if (c.kind == DIRECTORY) {
      ASSERT_EQ(mkdir(c.path.c_str(), 0700), 0) << c.what;
    } else if (c.kind == FIFO) {
      ASSERT_EQ(mkfifo(c.path.c_str(), 0600), 0) << c.what;
    } else {
      // The file has to exist before it can serve as a mount point. A read-only mount is used
      // because root is not held back by permission bits.
      ASSERT_TRUE(write_file(c.path, "", 0644));
      ASSERT_EQ(mount(c.path.c_str(), c.path.c_str(), nullptr, MS_BIND, nullptr), 0) << c.what;
      // The kernel ignores the read-only flag on the call that creates a bind mount, so it takes
      // this second, remounting call to apply it.
      ASSERT_EQ(mount(nullptr, c.path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0) << c.what;
    }
    sandbox::StartResult started = sandbox::start_daemon();
    EXPECT_EQ(started.status, START_NO_LOCK) << c.what;
    EXPECT_TRUE(has(started.output, "vimumngdaemon: " + c.words + "\n")) << c.what << ": " << started.output;
    EXPECT_FALSE(path_exists(SOCKET)) << c.what;
    // Should a daemon be serving after all, it is stopped here so that it cannot disturb the cases
    // that follow.
    if (serves()) exchange(frame(REQ_STOP, getpid()), SOCKET, 3000);  // what a daemon without its lock did
    if (c.kind == DIRECTORY) {
      rmdir(c.path.c_str());
    } else if (c.kind == READ_ONLY) {
      // A mount point cannot be unlinked, so the mount has to go before the directory is removed.
      umount(c.path.c_str());
    }
    remove_tree(RUN_DIR);
  }
}

TEST_F(StartupTest, RunDirectoryOrSocketThatCannotBeMadeStopsTheStartInWords) {
  const std::string output = "/var/opt/start-output";  // /run may not be written
  {
    // Binds /run onto itself so that the remount on the next line makes only this mount read-only,
    // not the file system beneath it.
    ASSERT_EQ(mount("/run", "/run", nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(mount(nullptr, "/run", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    sandbox::StartResult started = sandbox::start_daemon(-1, output);
    // Undone before the results are judged, because the second half needs to create entries in the
    // run directory.
    umount("/run");
    EXPECT_EQ(started.status, START_NO_RUN_DIR);
    EXPECT_EQ(started.output, "vimumngdaemon: cannot create the directory " + RUN_DIR + ": Read-only file system\n");
  }
  {
    // A directory with an entry in the socket's place cannot be replaced.
    ASSERT_TRUE(make_dirs(SOCKET + "/entry", 0700));
    sandbox::StartResult started = sandbox::start_daemon(-1, output);
    EXPECT_EQ(started.status, START_NO_SOCKET);
    EXPECT_EQ(started.output, "vimumngdaemon: cannot make the request socket " + SOCKET + ": Address already in use\n");
    EXPECT_FALSE(serves());
  }
}

TEST_F(StartupTest, SecondStartFindsADaemonWhoseLockFileWasRemoved) {
  sandbox::start_serving();
  // Kept now, because once the lock file is unlinked daemon_pid() can no longer find this process.
  pid_t serving = sandbox::daemon_pid();
  ino_t socket_inode = inode_of(SOCKET);
  // The daemon still holds its lock, but on a file that no longer has a name. A new start could
  // create and lock a fresh file at the same path, so the lock file alone cannot reveal the first
  // daemon.
  ASSERT_EQ(unlink(RUN_LOCK.c_str()), 0);
  sandbox::StartResult second = sandbox::start_daemon();
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.output, ANOTHER);
  // An unchanged inode shows that the second start did not replace the socket of the daemon that
  // is serving.
  EXPECT_EQ(inode_of(SOCKET), socket_inode);
  EXPECT_EQ(sandbox::daemon_pid(), -1) << "a second daemon took a new lock file";
  // The first one still serves, and stops when asked.
  EXPECT_TRUE(serves());
  exchange(frame(REQ_STOP, getpid()), SOCKET, 3000);
  EXPECT_EQ(sandbox::wait_daemon(serving, 5000), 0);
  EXPECT_FALSE(serves());
}

// Removing the run directory takes the running lock's file and the socket
// with it; the daemon's lock on the database's directory stays.
TEST_F(StartupTest, DaemonWhoseRunDirectoryWasRemovedIsFoundByStartAndOfflineCommands) {
  sandbox::start_serving();
  pid_t serving = sandbox::daemon_pid();
  ASSERT_GT(serving, 0);  // never a signal to -1: the sandbox shares the host's processes
  const std::string dump = "/var/opt/users.dump";
  // Taken while the daemon still answers; the restore command below needs a dump to work on.
  ASSERT_EQ(tool::run({"dump", dump}).status, 0);
  remove_tree(RUN_DIR);
  sandbox::StartResult second = sandbox::start_daemon();
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.output, ANOTHER);
  EXPECT_EQ(sandbox::daemon_pid(), -1) << "a second daemon took a new lock file";
  EXPECT_FALSE(serves()) << "a second daemon serves";
  // A run directory made again, empty, must not let the database be changed under the daemon.
  ASSERT_TRUE(make_dirs(RUN_DIR, 0700));
  // Both commands would change the database directly, so each must find the daemon and refuse,
  // naming its pid, although the new run directory holds no trace of it.
  const std::vector<std::vector<std::string>> offline = {{"repair"}, {"restore", dump}};
  for (const std::vector<std::string>& command : offline) {
    tool::Run refused = tool::run(command);
    EXPECT_EQ(refused.status, 1) << command[0];
    EXPECT_TRUE(has(refused.err, "the daemon is running (pid " + std::to_string(serving) + ")"))
        << command[0] << ": " << refused.err;
  }
  // The socket went with the run directory, so a stop request cannot reach the daemon and a signal
  // has to end it.
  kill(serving, SIGTERM);
  EXPECT_GE(sandbox::wait_daemon(serving, 5000), 0);
}

// Any user who may read the database's directory may lock it: such a lock
// must neither stop the start nor be taken for the daemon's.
TEST_F(StartupTest, AnotherUsersLockOnTheDatabaseDirectoryNeitherStopsNorPassesForTheDaemon) {
  const std::string warning = "vimumngdaemon: warning: cannot lock the database directory";
  // A shared lock can be held beside another shared one, while an exclusive lock shuts out every
  // other. The daemon must start under both, but the signs it leaves differ.
  for (int how : {LOCK_SH, LOCK_EX}) {
    SCOPED_TRACE(how == LOCK_SH ? "shared" : "exclusive");
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    UniqueFd ready(fds[0]);
    pid_t locker = fork();
    ASSERT_GE(locker, 0);
    if (locker == 0) {
      int dir = open("/var/opt/vimuzo/system", O_RDONLY | O_DIRECTORY);
      // The group is changed before the user, since a process that has given up root may no longer
      // change its group. LOCK_NB makes a lock that is already held a quick "n" instead of a wait.
      bool locked = setgid(1235) == 0 && setuid(1234) == 0 && flock(dir, how | LOCK_NB) == 0;
      if (write(fds[1], locked ? "y" : "n", 1) != 1) _exit(1);
      // The lock lasts as long as the descriptor is open, so the process stays until it is killed.
      for (;;) pause();
    }
    // Without this, a child that dies before it writes its word would leave the read below waiting
    // on a pipe the parent itself holds open.
    close(fds[1]);
    // FAIL returns from the test at once, so each early way out has to call this first, or the
    // locker would live on.
    auto end_locker = [locker] {
      kill(locker, SIGKILL);
      waitpid(locker, nullptr, 0);
    };
    char word = 0;
    if (read(ready.get(), &word, 1) != 1 || word != 'y') {
      end_locker();
      FAIL() << "the other user's process could not lock the directory";
    }
    sandbox::StartResult started = sandbox::start_daemon();
    EXPECT_EQ(started.status, 0);
    // Under the exclusive lock the daemon cannot take its own lock on the directory; it warns and
    // serves all the same. Beside a shared lock it succeeds and must print no warning.
    EXPECT_EQ(has(started.output, warning), how == LOCK_EX) << started.output;
    EXPECT_TRUE(serves());
    pid_t serving = sandbox::daemon_pid();
    if (serving <= 0) {  // never a signal to -1: the sandbox shares the host's processes
      end_locker();
      FAIL() << "no daemon serves";
    }
    // Takes away the running lock's file and the socket, leaving the lock on the database's
    // directory as the only thing the status command can go by.
    remove_tree(RUN_DIR);
    tool::Run status = tool::run({"status"});
    // With the shared lock, the daemon holds one as well and must be named by its own pid, not the
    // locker's. With the exclusive one, only the locker holds the directory, and it must not be
    // reported as a daemon.
    if (how == LOCK_SH) {
      EXPECT_TRUE(has(status.err, "vimumngdaemon is running (pid " + std::to_string(serving) + ")")) << status.err;
    } else {
      EXPECT_EQ(status.status, 3) << "the locker is no daemon: " << status.err;
    }
    EXPECT_EQ(tool::run({"stop"}).status, 0);
    // With WNOHANG, 0 means that the child exists and has not ended, so stop did not take the
    // locker for the daemon.
    EXPECT_EQ(waitpid(locker, nullptr, WNOHANG), 0) << "stop ended the user's process";
    kill(serving, SIGTERM);
    EXPECT_GE(sandbox::wait_daemon(serving, 5000), 0);
    end_locker();
  }
}

TEST_F(StartupTest, SecondStartWhileServingIsRefused) {
  sandbox::start_serving();
  ino_t socket_inode = inode_of(SOCKET);
  pid_t serving = sandbox::daemon_pid();
  sandbox::StartResult second = sandbox::start_daemon();
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.output, ANOTHER);
  EXPECT_EQ(inode_of(SOCKET), socket_inode);
  EXPECT_EQ(sandbox::daemon_pid(), serving);
  EXPECT_TRUE(serves());
}

TEST_F(StartupTest, TwoSimultaneousStartsGiveOneDaemon) {
  pid_t starters[2];
  for (int i = 0; i < 2; ++i) {
    starters[i] = fork();
    if (starters[i] == 0) {
      // Each starter writes to an output file of its own, so the two messages cannot mix and can
      // be told apart afterwards.
      sandbox::StartResult r = sandbox::start_daemon(-1, "/run/start-" + std::to_string(i));
      _exit(r.status);
    }
  }
  for (pid_t p : starters) {
    int status = 0;
    waitpid(p, &status, 0);
    // The winner and the loser both exit with 0. Which is which shows only in the output files
    // read next.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  int refused = 0;
  for (int i = 0; i < 2; ++i) {
    std::string out = read_file("/run/start-" + std::to_string(i));
    if (out == ANOTHER) ++refused;
    else EXPECT_EQ(out, "");
  }
  // Exactly one refusal is required: 0 would mean that two daemons started, 2 that neither did.
  EXPECT_EQ(refused, 1);
  EXPECT_TRUE(serves());
}

TEST_F(StartupTest, StaleSocketFileIsReplaced) {
  make_dirs(RUN_DIR, 0700);
  // The temporary descriptor is closed at the end of this statement, but closing does not unlink
  // the file. A plain bind by the daemon would then fail with the address in use.
  ASSERT_TRUE(socket_at_daemon_path(At::BIND));  // bound, never listening: what a killed daemon leaves
  sandbox::start_serving();
  EXPECT_TRUE(serves());
}

TEST_F(StartupTest, StopEndsTheDaemonInOrderAndItRestarts) {
  sandbox::start_serving();
  pid_t daemon = sandbox::daemon_pid();
  // A registered client with a wake-up socket file: the shutdown removes it.
  char wake[64];
  // The name ends in the client's pid as at least eight hexadecimal digits: pid 4660 gives
  // 00001234. It has to be the pid sent in the requests below.
  snprintf(wake, sizeof wake, "/var/run/vimuserver/vimumsgqueuewait_%08lx",
           static_cast<unsigned long>(getpid()));
  ASSERT_TRUE(write_file(wake, ""));
  // This request is also what registers the test process as a client, seen in the pid list as a
  // single entry of four bytes.
  ASSERT_TRUE(serves());
  std::string pid_list = read_file(RUN_DIR + "/vimulibprocs.dat");
  ASSERT_EQ(pid_list.size(), 4u);

  // An empty reply could also mean that no connection was made. This flag tells a stop that was
  // received without an answer from one that never arrived.
  bool connected = false;
  Bytes reply = exchange(frame(REQ_STOP, getpid()), SOCKET, 3000, &connected);
  EXPECT_TRUE(connected);
  EXPECT_TRUE(reply.empty());
  EXPECT_EQ(sandbox::wait_daemon(daemon, 5000), 0);
  EXPECT_FALSE(path_exists(SOCKET));
  EXPECT_FALSE(path_exists(wake));
  EXPECT_EQ(sandbox::daemon_pid(), -1);
  // The running lock's file and the pid list outlast the shutdown, unlike the socket and the
  // wake-up file.
  EXPECT_EQ(path_mode(RUN_LOCK), 0644);
  EXPECT_EQ(read_file(RUN_DIR + "/vimulibprocs.dat"), pid_list);

  sandbox::start_serving();
  EXPECT_TRUE(serves());
}

TEST_F(StartupTest, CodesWithoutHandlerGetNoReply) {
  sandbox::start_serving();
  for (int code : {0, 1, 36, 200, 2, 127}) {
    // Reset for each code, so that a connection made for an earlier one cannot pass for this one.
    bool connected = false;
    Bytes reply = exchange(frame(code, getpid()), SOCKET, 3000, &connected);
    EXPECT_TRUE(connected) << code;
    EXPECT_TRUE(reply.empty()) << code;
  }
  EXPECT_TRUE(serves());
}

TEST_F(StartupTest, MalformedShortRequestsAreSurvived) {
  sandbox::start_serving();
  for (int code : {REQ_GET_SERVER_DIR, REQ_GET_SERVER_INFO}) {
    for (int length = 1; length < 5; ++length) {
      Bytes request = frame(code, getpid());
      // A request without data is 5 bytes long, the code and a pid of four bytes. Lengths 1 to 4
      // therefore keep the code but cut the pid short.
      request.resize(static_cast<size_t>(length));
      EXPECT_TRUE(exchange(request, SOCKET, 3000).empty()) << code << " " << length;
    }
  }
  EXPECT_TRUE(serves());
}

TEST_F(StartupTest, OversizedRequestIsServedOnItsFirst2048Bytes) {
  sandbox::start_serving();
  // The 5 leading bytes and 2995 of data make 3000, which is 952 more than the daemon takes. The
  // surplus must neither spoil the reply nor hold it back.
  Bytes request = frame(REQ_GET_SERVER_DIR, getpid(), std::string(2995, 'x'));
  Bytes reply = exchange(request, SOCKET, 3000);
  ASSERT_EQ(reply.size(), 29u);
  EXPECT_EQ(reply[0], 'C');
}

TEST_F(StartupTest, SilentPeerIsDroppedAndOthersAreServed) {
  sandbox::start_serving();
  // Connects first and sends nothing, so the request below has to get past a connection that is
  // already waiting.
  UniqueFd silent = socket_at_daemon_path(At::CONNECT);
  ASSERT_TRUE(silent);
  // Given more time than the 3000 used elsewhere, because the daemon may first have to give up on
  // the silent connection.
  Bytes reply = exchange(frame(REQ_GET_SERVER_DIR, getpid()), SOCKET, 10000);
  EXPECT_EQ(reply.size(), 29u);
  char byte;
  EXPECT_EQ(read(silent.get(), &byte, 1), 0);  // the daemon closed it without a reply
}

TEST_F(StartupTest, ClientThatLeavesBeforeTheReplyDoesNotEndTheDaemon) {
  sandbox::start_serving();
  const Bytes request = frame(REQ_GET_SERVER_INFO, getpid());
  for (int i = 0; i < 20; ++i) {
    // Closed at the end of each round without reading, so the daemon may be writing its reply to a
    // peer that has gone. Whether it does depends on timing, hence the repeats.
    UniqueFd fd = socket_at_daemon_path(At::CONNECT);
    ASSERT_TRUE(fd);
    ASSERT_EQ(write(fd.get(), request.data(), request.size()), 5);
  }
  EXPECT_TRUE(serves());
}

// What the manual says of the exit statuses: the ones no restart mends
// are those of the header.
TEST(StartStatusManualTest, FinalStatusesAreTheHeaders) {
  std::string page = read_file(std::string(VIMU_SOURCE_DIR) + "/dist/vimumngdaemon.8.in");
  size_t begin = page.find(".SH EXIT STATUS");
  ASSERT_NE(begin, std::string::npos);
  // The section runs to the next heading. If it is the last one, find gives npos and the length
  // becomes far too large, which substr cuts to the end of the page.
  std::string section = page.substr(begin, page.find("\n.SH ", begin + 1) - begin);
  std::set<int> final_in_manual;
  for (size_t at = section.find("\n.B "); at != std::string::npos; at = section.find("\n.B ", at + 1)) {
    // The offset of 4 skips the newline and ".B ", so for an entry "\n.B 248" atoi starts at the 2
    // and gives 248.
    int status = atoi(section.c_str() + at + 4);
    size_t next_line = section.find('\n', at + 1);
    const std::string mark = "\n.RI ( final )\n";
    // The mark counts only on the line right after the status, so a "final" further down in an
    // entry's text adds nothing.
    if (section.compare(next_line, mark.size(), mark) == 0) final_in_manual.insert(status);
  }
  const std::set<int> final_in_header(std::begin(START_FINAL_STATUSES), std::end(START_FINAL_STATUSES));
  // Equality of the sets catches both a final status the manual leaves unmarked and a marked one
  // the header does not list.
  EXPECT_EQ(final_in_manual, final_in_header);
}

}  // namespace
