// The order in which an add and a delete reach the disk, read from the
// daemon's own system calls: a user's files are synced before the change
// that adds the user is journaled, the journal before the database is
// written, the database before the reply. Whatever moment power fails at,
// an acknowledged change is whole on disk with every file it stands for.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/client.h"
#include "tests/support/files.h"
#include "tests/support/sandbox.h"
#include "vimu/protocol.h"

namespace {

const std::string SOCKET = "/var/run/vimuserver/vimuusermanagedaemon";
const std::string TRACE = "/run/vimu-sync-trace";
const std::string JOURNAL = "vimuuserinfo.dat.journal>";
const std::string USERINFO = "vimuuserinfo.dat>";
const std::string USERS = "/var/opt/vimuzo/users";

// A field of /proc/PID/status, without its name; empty when there is none.
std::string proc_status_field(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, field.size() + 1, field + ":") == 0) {
      size_t value = line.find_first_not_of(" \t", field.size() + 1);
      return value == std::string::npos ? "" : line.substr(value);
    }
  }
  return "";
}

// True when pid sleeps in accept, as the daemon does between connections.
bool waits_in_accept(pid_t pid) {
  if (proc_status_field(pid, "State").compare(0, 1, "S") != 0) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  in >> number;
  return number == SYS_accept4 || number == SYS_accept;
}

// Polls done until it holds, for at most ten seconds.
template <typename Done>
bool wait_for(Done done) {
  for (int i = 0; i < 10000; ++i) {
    if (done()) return true;
    usleep(1000);
  }
  return false;
}

// The daemon's system calls while body runs, a line each (strace -y: each
// descriptor with its path).
template <typename Body>
std::vector<std::string> traced(Body body) {
  pid_t tracer = fork();
  if (tracer == 0) {
    std::string pid = std::to_string(sandbox::daemon_pid());
    execlp("strace", "strace", "-qq", "-y", "-e",
           "trace=syncfs,fsync,fdatasync,sync_file_range,pwrite64,write,sendfile,renameat,"
           "renameat2,symlinkat,mkdirat,fchown,unlinkat,sendto",
           "-o", TRACE.c_str(), "-p", pid.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const pid_t daemon = sandbox::daemon_pid();
  // The body runs once the tracer holds the daemon, and the tracer stops
  // once the daemon waits for the next connection: it is held at every
  // traced call until the tracer has written it down.
  EXPECT_TRUE(wait_for([&] { return proc_status_field(daemon, "TracerPid") == std::to_string(tracer); }))
      << "strace never attached";
  body();
  EXPECT_TRUE(wait_for([&] { return waits_in_accept(daemon); })) << "the daemon never got back to its wait";
  kill(tracer, SIGINT);
  waitpid(tracer, nullptr, 0);
  std::vector<std::string> lines;
  std::ifstream in(TRACE);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Index of the first line at or after from that holds all of words; -1.
long find(const std::vector<std::string>& lines, std::vector<std::string> words, long from = 0) {
  for (long i = from; i < static_cast<long>(lines.size()); ++i) {
    bool all = true;
    for (const std::string& w : words) all = all && lines[i].find(w) != std::string::npos;
    if (all) return i;
  }
  return -1;
}

// Index of the last such line; -1.
long find_last(const std::vector<std::string>& lines, std::vector<std::string> words) {
  long last = -1;
  for (long i = find(lines, words); i >= 0; i = find(lines, words, i + 1)) last = i;
  return last;
}

// Names of the regular files in dir.
std::vector<std::string> regular_files(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    struct stat st;
    std::string name = e->d_name;
    if (lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(name);
  }
  closedir(d);
  return names;
}

class SyncOrderTest : public ServingTest {
 protected:
  void SetUp() override {
    ServingTest::SetUp();
    if (stopped()) return;
    if (system("strace -V >/dev/null 2>&1") != 0) sandbox::skip_or_fail("strace is not installed");
  }
};

// Every copy is written, every link and the directory's owner made, and
// the directory's entry in users/ made (under its staging name) before the
// sync of their file system, and that sync comes before the journal; the
// directory takes its own name once the user is stored, before the answer.
TEST_F(SyncOrderTest, AnAddIsSyncedFilesFirstThenJournalThenDatabaseThenAnswered) {
  std::vector<std::string> lines = traced([] {
    EXPECT_EQ(le32_at(exchange(frame(REQ_ADD_USER, getpid(), z("taro") + z("")), SOCKET), 1), MNG_OK);
  });
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  const long files_synced = find(lines, {"syncfs(", "users/.vimu-add.0.taro>", "= 0"});
  const long journaled = find(lines, {"pwrite64(", JOURNAL});
  const long journal_synced = find(lines, {"fdatasync(", JOURNAL});
  const long written = find(lines, {"pwrite64(", USERINFO});
  const long written_synced = find(lines, {"fdatasync(", USERINFO});
  const long answered = find(lines, {"sendto("});
  ASSERT_GE(files_synced, 0) << all;

  const std::vector<std::string> copies = regular_files(USERS + "/taro");
  ASSERT_FALSE(copies.empty());
  for (const std::string& name : copies) {
    const std::string file = "users/.vimu-add.0.taro/" + name + ">";
    const long last_write = std::max(find_last(lines, {"sendfile(", file}), find_last(lines, {"write(", file}));
    EXPECT_GE(last_write, 0) << name << "\n" << all;
    EXPECT_LT(last_write, files_synced) << name << "\n" << all;
  }
  const long last_link = find_last(lines, {"symlinkat(", "users/.vimu-add.0.taro>"});
  const long owner_given = find_last(lines, {"fchown(", "users/.vimu-add.0.taro>"});
  const long entry_made = find(lines, {"mkdirat(", "/users>", "\".vimu-add.0.taro\""});
  const long named = find(lines, {"renameat2(", "\".vimu-add.0.taro\"", "\"taro\""});
  for (long made : {last_link, owner_given, entry_made}) {
    EXPECT_GE(made, 0) << all;
    EXPECT_LT(made, files_synced) << all;
  }
  EXPECT_LT(files_synced, journaled) << all;
  EXPECT_LT(journaled, journal_synced) << all;
  EXPECT_LT(journal_synced, written) << all;
  EXPECT_LT(written, written_synced) << all;
  EXPECT_LT(written_synced, named) << all;
  EXPECT_LT(named, answered) << all;
}

// The directory takes its staging name before the journal, and its files
// go only once the database is synced.
TEST_F(SyncOrderTest, ADeleteIsSyncedJournalThenDatabaseBeforeTheFilesGo) {
  ASSERT_EQ(le32_at(exchange(frame(REQ_ADD_USER, getpid(), z("taro") + z("")), SOCKET), 1), MNG_OK);
  std::vector<std::string> lines = traced([] {
    EXPECT_EQ(le32_at(exchange(frame(REQ_DELETE_USER, getpid(), z("taro")), SOCKET), 1), MNG_OK);
  });
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  const long journaled = find(lines, {"pwrite64(", JOURNAL});
  const long journal_synced = find(lines, {"fdatasync(", JOURNAL});
  const long written = find(lines, {"pwrite64(", USERINFO});
  const long written_synced = find(lines, {"fdatasync(", USERINFO});
  const long buried = find(lines, {"renameat2(", "\"taro\"", "\".vimu-del.0.taro\""});
  const long first_removal = find(lines, {"unlinkat(", "users/.vimu-del.0.taro>"});
  ASSERT_GE(journaled, 0) << all;
  EXPECT_GE(buried, 0) << all;
  EXPECT_LT(buried, journaled) << all;
  EXPECT_LT(journaled, journal_synced) << all;
  EXPECT_LT(journal_synced, written) << all;
  EXPECT_LT(written, written_synced) << all;
  EXPECT_LT(written_synced, first_removal) << all;
}

}  // namespace
