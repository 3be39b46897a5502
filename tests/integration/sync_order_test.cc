// The order in which an add and a delete reach the disk, read from the
// daemon's own system calls: a user's files are synced before the change
// that adds the user is journaled, the journal before the database is
// written, the database before the reply. Whatever moment power fails at,
// an acknowledged change is whole on disk with every file it stands for.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

// The daemon's system calls while body runs, a line each (strace -y: each
// descriptor with its path).
template <typename Body>
std::vector<std::string> traced(Body body) {
  pid_t tracer = fork();
  if (tracer == 0) {
    std::string pid = std::to_string(sandbox::daemon_pid());
    execlp("strace", "strace", "-qq", "-y", "-e",
           "trace=syncfs,fsync,fdatasync,pwrite64,write,renameat,renameat2,symlinkat,unlinkat,"
           "sendto",
           "-o", TRACE.c_str(), "-p", pid.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // strace attaches before it writes anything; wait until the trace exists.
  for (int i = 0; i < 200 && !path_exists(TRACE); ++i) usleep(10000);
  usleep(100000);
  body();
  usleep(100000);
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

class SyncOrderTest : public ServingTest {
 protected:
  void SetUp() override {
    ServingTest::SetUp();
    if (stopped()) return;
    if (system("strace -V >/dev/null 2>&1") != 0) sandbox::skip_or_fail("strace is not installed");
  }
};

TEST_F(SyncOrderTest, AnAddIsSyncedFilesFirstThenJournalThenDatabaseThenAnswered) {
  std::vector<std::string> lines = traced([] {
    EXPECT_EQ(le32_at(exchange(frame(REQ_ADD_USER, getpid(), z("taro") + z("")), SOCKET), 1), MNG_OK);
  });
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  const long last_file = std::max(find_last(lines, {"rename", "users/taro>"}),
                                  find_last(lines, {"symlinkat", "users/taro>"}));
  const long files_synced = find(lines, {"syncfs(", "= 0"});
  const long journaled = find(lines, {"pwrite64(", JOURNAL});
  const long journal_synced = find(lines, {"fdatasync(", JOURNAL});
  const long written = find(lines, {"pwrite64(", USERINFO});
  const long written_synced = find(lines, {"fdatasync(", USERINFO});
  const long answered = find(lines, {"sendto("});
  ASSERT_GE(last_file, 0) << all;
  EXPECT_LT(last_file, files_synced) << all;
  EXPECT_LT(files_synced, journaled) << all;
  EXPECT_LT(journaled, journal_synced) << all;
  EXPECT_LT(journal_synced, written) << all;
  EXPECT_LT(written, written_synced) << all;
  EXPECT_LT(written_synced, answered) << all;
}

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
  const long first_removal = find(lines, {"unlinkat(", "users/taro>"});
  ASSERT_GE(journaled, 0) << all;
  EXPECT_LT(journaled, journal_synced) << all;
  EXPECT_LT(journal_synced, written) << all;
  EXPECT_LT(written, written_synced) << all;
  EXPECT_LT(written_synced, first_removal) << all;
}

}  // namespace
