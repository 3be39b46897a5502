// vimumngctl start and status against the real daemon in the sandbox: a
// failed start explained in words, and the status with its registry read
// page by page however large it grows.
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/socket.h"
#include "tests/integration/tool_run.h"
#include "tests/support/sandbox.h"
#include "tests/userdb/userinfo_builder.h"
#include "userdb/header.h"

namespace {

using tool::has;

// These tests run the built tool as a child process and compare its exit status and its two output
// streams with the expected words, while the sandbox helpers watch the daemon from outside. The
// start tests begin without a daemon and lay out the files themselves; the status tests begin with
// one already serving. Client processes are played by sleepers whose pids go into hand-made
// request frames, so the registry holds pids that are alive. The expected texts list processes in
// the order in which they first sent a request, so the order of those calls matters. Where a test
// replaces the database, it stops the daemon first and starts it again afterwards.
class ToolStartTest : public SandboxTest {};

TEST_F(ToolStartTest, AFailedStartIsExplainedInWords) {
  // No system directory: no database can be made.
  tool::Run missing = tool::run({"start"});
  // Status 1 is the tool's own failure; the daemon's exit status, 248 here, appears in the words.
  // The daemon's own message follows on the next line.
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "vimumngctl: vimumngdaemon did not start: the user database is missing or damaged: run "
                         "'vimumngctl setup' (first start), or 'vimumngctl check' and 'vimumngctl repair' (exit status 248)\n"
                         "vimumngdaemon: no user database " + std::string(USERINFO_FILE) +
                         ", and none can be made in /var/opt/vimuzo/system/: No such file or directory (run "
                         "'vimumngctl setup' on a new machine)\n");
  // The next failure needs a database that exists but carries the older version 0x00010000, so
  // that the version is refused and not the missing file.
  ASSERT_TRUE(make_dirs("/var/opt/vimuzo/system"));
  ASSERT_TRUE(write_file(USERINFO_FILE, UserInfoFileBuilder().version(0x00010000).build(), 0600));
  tool::Run older = tool::run({"start"});
  EXPECT_EQ(older.status, 1);
  EXPECT_EQ(older.err, "vimumngctl: vimumngdaemon did not start: the user database has another format "
                       "version (exit status 241)\n"
                       "vimumngdaemon: the user database " + std::string(USERINFO_FILE) +
                       " has an older format version (0x00010000) than 0x00020000\n");
  // Neither of the two refused starts may leave a daemon behind.
  EXPECT_EQ(sandbox::daemon_pid(), -1);

  // A builder without a version call gives a database the daemon accepts, so the remaining steps
  // can fail or succeed for other reasons.
  ASSERT_TRUE(write_file(USERINFO_FILE, UserInfoFileBuilder().build(), 0600));
  sandbox::install_fixture_tree();
  // Only this part needs host root. A plain condition leaves it out and lets the rest of the test
  // run, where TOOL_NEED would end the whole test.
  if (sandbox::real_root()) {
    tool::How nobody;
    nobody.uid = 65534;
    tool::Run denied = tool::run({"start"}, nobody);
    // Denied permission has a status of its own, 4, and the message ends after one line, with no
    // exit status and no words from the daemon.
    EXPECT_EQ(denied.status, 4);
    EXPECT_EQ(denied.err, "vimumngctl: vimumngdaemon did not start: permission denied: run as root\n");
  }
  tool::Run started = tool::run({"start"});
  ASSERT_EQ(started.status, 0) << started.err;
  // The pid comes from the sandbox and not from the tool's output, so the two are checked against
  // each other.
  pid_t pid = sandbox::daemon_pid();
  EXPECT_EQ(started.out, "started vimumngdaemon (pid " + std::to_string(pid) + ")\n");
  tool::Run again = tool::run({"start"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "vimumngdaemon is already running (pid " + std::to_string(pid) + ")\n");
}

// Three states of the lock file are tried in turn: a directory, a FIFO, and a file removed under a
// running daemon. Each obstacle must be cleared before the next step, or the later start would
// fail for the earlier reason.
TEST_F(ToolStartTest, ALockFileInTheWayOrRemovedIsToldAndNoSecondDaemonRuns) {
  sandbox::install_fixture_tree();
  ASSERT_TRUE(make_dirs("/var/run/vimuserver", 0700));
  // A directory cannot be opened for writing, which gives the daemon's "Is a directory" and exit
  // status 73.
  ASSERT_EQ(mkdir(RUN_LOCK_PATH, 0700), 0);
  tool::Run blocked = tool::run({"start"});
  EXPECT_EQ(blocked.status, 1);
  EXPECT_EQ(blocked.err, "vimumngctl: vimumngdaemon did not start: a lock file in /var/run/vimuserver cannot be used "
                         "(exit status 73)\nvimumngdaemon: cannot open the running lock file " +
                             std::string(RUN_LOCK_PATH) + ": Is a directory\n");
  // A result other than 0 means that no file has the socket's path, so the failed start got no
  // further than the lock.
  EXPECT_NE(::access(SOCKET_PATH, F_OK), 0) << "nothing serves";
  ASSERT_EQ(rmdir(RUN_LOCK_PATH), 0);

  // A FIFO opens for reading and writing and takes a lock, but it is no lock file.
  ASSERT_EQ(mkfifo(RUN_LOCK_PATH, 0600), 0);
  const std::string fifo_words = std::string(RUN_LOCK_PATH) + " is not a regular file";
  tool::Run fifo_status = tool::run({"status"});
  // Status gives 1 here and not the 3 of a daemon that is merely not running, because a start
  // would fail too.
  EXPECT_EQ(fifo_status.status, 1);
  EXPECT_EQ(fifo_status.err, "vimumngctl: vimumngdaemon is not running, and its running lock file " + fifo_words +
                                 " but a FIFO: no vimumngdaemon starts until it is moved away\n");
  tool::Run fifo_start = tool::run({"start"});
  EXPECT_EQ(fifo_start.status, 1);
  // The tool's own line comes before the daemon's, so only the daemon's part is looked for.
  EXPECT_TRUE(tool::has(fifo_start.err, "vimumngdaemon: the running lock file " + fifo_words +
                                            ": remove it, then start again\n"))
      << fifo_start.err;
  EXPECT_NE(::access(SOCKET_PATH, F_OK), 0) << "nothing serves";
  ASSERT_EQ(unlink(RUN_LOCK_PATH), 0);

  ASSERT_EQ(tool::run({"start"}).status, 0);
  pid_t pid = sandbox::daemon_pid();
  // Unlinking removes the name while the daemon keeps running. A second daemon could create and
  // lock a new file under this path, which is what the next start must not lead to.
  ASSERT_EQ(unlink(RUN_LOCK_PATH), 0);
  tool::Run again = tool::run({"start"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "vimumngdaemon is already running (pid " + std::to_string(pid) + ")\n");
  EXPECT_EQ(again.err, "vimumngctl: its running lock file " + std::string(RUN_LOCK_PATH) +
                           " is gone: 'vimumngctl stop' and a new start make it again\n");
  // The first daemon is still alive, though the sandbox finds no pid now that the lock file is
  // gone. A second daemon with a new lock file would give a pid here. The stop below and the wait
  // on the saved pid show that the first one ran until then.
  EXPECT_EQ(sandbox::daemon_pid(), -1) << "no second daemon took a new lock file";
  EXPECT_EQ(tool::run({"stop"}).status, 0);
  EXPECT_EQ(sandbox::wait_daemon(pid, 5000), 0);
}

class ToolStatusTest : public ServingTest {};

TEST_F(ToolStatusTest, TellsPidSinceWhenAndTheClientsWithTheirNames) {
  ASSERT_EQ(tool::run({"add", "taro"}).status, 0);
  ASSERT_EQ(tool::run({"add", "hanako"}).status, 0);
  // Both sleepers live until the test ends, so their pids stay valid for each status request
  // below.
  tool::Sleeper holder, idle;
  ASSERT_EQ(tool::attach(holder.pid(), "taro"), MNG_OK);
  // A second attach for the same pid adds a name to the existing entry: the output shows one
  // process with two names.
  ASSERT_EQ(tool::attach(holder.pid(), "hanako"), MNG_OK);
  exchange(frame(REQ_GET_SERVER_DIR, idle.pid()));  // registered, holding nothing

  tool::Run run = tool::run({"status"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::string pid = std::to_string(sandbox::daemon_pid());
  // Finding the text at position 0 ties it to the start of the output. The time itself changes
  // with each run, so the comparison stops after the century.
  EXPECT_EQ(run.out.rfind("vimumngdaemon is running (pid " + pid + ") since 20", 0), 0u) << run.out;
  EXPECT_TRUE(has(run.out, " s ago\nclient processes: 2\n"
                           "  pid " + std::to_string(holder.pid()) + " holds 'taro', 'hanako'\n"
                           "  pid " + std::to_string(idle.pid()) + " holds no name\n"))
      << run.out;

  tool::Run json = tool::run({"status", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  // The expression is tied to the start and checks the form of the time, including the offset from
  // UTC, as its value cannot be known beforehand.
  EXPECT_TRUE(std::regex_search(json.out, std::regex("^\\{\"version\":1,\"running\":true,\"pid\":" + pid +
                                                    ",\"reachable\":true,\"since\":\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:"
                                                    "[0-9]{2}[+-][0-9]{2}:[0-9]{2}\",\"since_epoch\":[0-9]+,")))
      << json.out;
  EXPECT_TRUE(has(json.out, "\"clients\":[{\"pid\":" + std::to_string(holder.pid()) +
                                ",\"names\":[\"taro\",\"hanako\"]},{\"pid\":" + std::to_string(idle.pid()) +
                                ",\"names\":[]}]}\n"))
      << json.out;
}

// The 70 bytes are a code byte, the result at 1, the pid at 5, the start time at 9 to 16, nine
// words at 17 to 52, "taro" with its zero byte at 53 to 57, and the caller's three words at 58 to
// 69.
TEST_F(ToolStatusTest, TheReplyIsLaidOutAsDocumented) {
  ASSERT_EQ(tool::run({"add", "taro"}).status, 0);
  tool::Sleeper holder, caller;
  ASSERT_EQ(tool::attach(holder.pid(), "taro"), MNG_OK);
  int64_t before = time(nullptr);
  Bytes reply = exchange(frame(REQ_GET_STATUS, caller.pid()));
  ASSERT_EQ(reply.size(), 70u) << as_string(reply);
  EXPECT_EQ(reply[0], REQ_GET_STATUS + 64);
  EXPECT_EQ(le32_at(reply, 1), MNG_OK);
  EXPECT_EQ(le32_at(reply, 5), sandbox::daemon_pid());
  // The low half passes through uint32_t first; otherwise a set top bit would be extended over the
  // high half and spoil the sum.
  int64_t since = static_cast<int64_t>(static_cast<uint32_t>(le32_at(reply, 9))) |
                  static_cast<int64_t>(le32_at(reply, 13)) << 32;
  EXPECT_LE(since, before);
  EXPECT_GT(since, before - 60);
  // Word 5, at offset 37, counts the processes that follow: the holder and the caller, which is
  // registered by asking. The holder's pid is word 6, at offset 41.
  const int32_t expected[] = {2, -1, 0, 0, 0, 2, holder.pid(), 1, 1};
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(le32_at(reply, 17 + 4 * i), expected[i]) << "field " << i;
  EXPECT_EQ(as_string(Bytes(reply.begin() + 53, reply.begin() + 58)), z("taro"));
  const int32_t caller_entry[] = {caller.pid(), 0, 0};
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(le32_at(reply, 58 + 4 * i), caller_entry[i]) << "field " << i;

  // A cursor whose pid is not the one at its place is refused.
  Bytes stale = exchange(frame(REQ_GET_STATUS, caller.pid(), std::string("\1\0\0\0\0\0\0\0\0\0\0\0\7\0\0\0", 16)));
  // The word at offset 37 ends at byte 41, so a shorter reply could not be read there.
  ASSERT_GE(stale.size(), 41u);
  EXPECT_EQ(le32_at(stale, 1), MNG_ERR_NOENTRY);
  EXPECT_EQ(le32_at(stale, 37), 0) << "no processes follow";
}

TEST_F(ToolStatusTest, ARegistryLargerThanOneReplyComesWholeInPages) {
  // Names longer than what is left of a page are cut there and joined
  // again. No add makes such names (their directory names pass the file
  // system's limit); an older database can hold them.
  std::vector<std::string> names;
  for (char c : std::string("abcdef")) names.push_back(std::string(2010, c));
  // A seventh name leaves the last holder with a single one, so a list without a second name is
  // covered too.
  names.push_back("short");
  UserInfoFileBuilder builder;
  for (const auto& name : names) builder.add(name);
  // The daemon is stopped before its database is replaced and starts afresh on the new file.
  ASSERT_EQ(sandbox::stop_daemon(), 0);
  ASSERT_TRUE(write_file(USERINFO_FILE, builder.build(), 0600));
  sandbox::start_serving();
  std::vector<std::unique_ptr<tool::Sleeper>> holders;
  // Names are given out in pairs: seven names make four holders, with a and b, c and d, e and f,
  // and "short" alone.
  for (size_t i = 0; i < names.size(); i += 2) {
    holders.push_back(std::make_unique<tool::Sleeper>());
    ASSERT_EQ(tool::attach(holders.back()->pid(), names[i]), MNG_OK);
    if (i + 1 < names.size()) {
      ASSERT_EQ(tool::attach(holders.back()->pid(), names[i + 1]), MNG_OK);
    }
  }
  // And more processes than one page lists.
  std::vector<std::unique_ptr<tool::Sleeper>> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(std::make_unique<tool::Sleeper>());
    // Any request registers its sender here; the reply is of no interest.
    exchange(frame(REQ_GET_SERVER_DIR, idle.back()->pid()));
  }

  tool::Run run = tool::run({"status"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::string expected = "client processes: " + std::to_string(holders.size() + idle.size()) + "\n";
  for (size_t i = 0; i < holders.size(); ++i) {
    expected += "  pid " + std::to_string(holders[i]->pid()) + " holds '" + names[2 * i] + "'";
    if (2 * i + 1 < names.size()) expected += ", '" + names[2 * i + 1] + "'";
    expected += "\n";
  }
  for (const auto& sleeper : idle) expected += "  pid " + std::to_string(sleeper->pid()) + " holds no name\n";
  // The text before this point holds a pid and a time that change, so the comparison begins here.
  // From here on it is exact, so a process lost or listed twice between pages, or a name joined
  // wrongly, shows.
  size_t at = run.out.find("client processes: ");
  ASSERT_NE(at, std::string::npos) << run.out;
  EXPECT_EQ(run.out.substr(at), expected);
}

TEST_F(ToolStatusTest, ADaemonThatDoesNotKnowTheRequestIsNotSupported) {
  ASSERT_EQ(sandbox::stop_daemon(), 0);
  // What an older daemon does with a code it has no handler for.
  int listener = sock_listen("/var/run/vimuserver/vimuusermanagedaemon");
  ASSERT_GE(listener, 0);
  std::atomic<bool> done{false};
  std::thread silent([&] {
    while (!done) {
      int fd = accept(listener, nullptr, nullptr);
      // A failed accept leads back to the test of done, which is how the thread ends after the
      // shutdown below.
      if (fd < 0) continue;
      char request[MSG_MAX];
      (void)recv(fd, request, sizeof request, 0);  // read, as a daemon does, then no reply
      // Closing without an answer gives the tool an end of file where it expects a reply.
      close(fd);
    }
  });
  tool::Run run = tool::run({"status"});
  // The order matters: done is set before the shutdown wakes the accept, so the thread finds it
  // set and leaves. It is joined before the listener is given up, so it no longer uses the
  // descriptor.
  done = true;
  shutdown(listener, SHUT_RDWR);
  silent.join();
  sock_unlisten(listener, "/var/run/vimuserver/vimuusermanagedaemon");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "vimumngctl: the daemon does not answer the status request: not supported (an older "
                     "vimumngdaemon)\n");
}

}  // namespace

namespace {

// The socket removed, or another file in its place, while the daemon
// serves: status and start find it by its running lock, and stop ends it.
TEST_F(ToolStartTest, ADaemonWhoseSocketIsGoneIsFoundAndStopEndsIt) {
  sandbox::install_fixture_tree();
  struct Case {
    const char* what;
    std::function<bool()> replace;
    const char* words;
  };
  // Each replace function reports whether its change took effect, and a false result ends the test
  // before the tool is judged on a state that was never made.
  const Case cases[] = {
      {"removed", [] { return unlink(SOCKET_PATH) == 0; }, "is gone, so"},
      {"a directory", [] { return unlink(SOCKET_PATH) == 0 && mkdir(SOCKET_PATH, 0700) == 0; },
       "is gone (a directory is in its place)"},
      {"a file", [] { return unlink(SOCKET_PATH) == 0 && write_file(SOCKET_PATH, "x", 0600); },
       "is gone (another file is in its place)"},
      // With it the running lock's file: the lock on the database's directory remains.
      {"the run directory removed", [] { remove_tree(RUN_DIR); return !path_exists(RUN_DIR); }, "is gone, so"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sandbox::start_serving();
    // The pid is saved before the change, because the last case also removes the lock file by
    // which the sandbox could find it.
    pid_t daemon = sandbox::daemon_pid();
    ASSERT_TRUE(c.replace());
    const std::string said = "vimumngctl: vimumngdaemon is running (pid " + std::to_string(daemon) +
                             ") but its socket " + SOCKET_PATH + " ";
    tool::Run status = tool::run({"status"});
    EXPECT_EQ(status.status, 1);
    EXPECT_TRUE(has(status.err, said + c.words)) << status.err;
    EXPECT_TRUE(has(status.err, "'vimumngctl stop' ends it, then 'vimumngctl start' makes a new socket"))
        << status.err;
    tool::Run json = tool::run({"status", "--json"});
    EXPECT_EQ(json.status, 1);
    EXPECT_TRUE(has(json.out, "\"running\":true")) << json.out;
    EXPECT_TRUE(has(json.out, "\"reachable\":false")) << json.out;
    tool::Run start = tool::run({"start"});
    EXPECT_EQ(start.status, 1);
    EXPECT_TRUE(has(start.err, said)) << start.err;
    // A command that needs the daemon gives the same reason as status, and not the advice to start
    // a daemon that already runs.
    tool::Run add = tool::run({"add", "taro"});
    EXPECT_EQ(add.status, 1) << "not 'not running': " << add.err;
    EXPECT_TRUE(has(add.err, said)) << add.err;

    tool::Run stop = tool::run({"stop"});
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_TRUE(has(stop.out, "stopped\n")) << stop.out;
    EXPECT_EQ(sandbox::daemon_pid(), -1);
    // The sandbox can also give -1 when only the lock file is missing, so waiting on the saved pid
    // is the proof that the process ended.
    EXPECT_GE(sandbox::wait_daemon(daemon, 5000), 0) << "it still runs";
    EXPECT_EQ(tool::run({"status"}).status, 3);
    // In two cases a directory or a plain file stands at the socket's path. What is left of it is
    // cleared so that the next round's daemon can make its socket there.
    if (path_exists(SOCKET_PATH)) remove_tree(SOCKET_PATH);
  }
}

}  // namespace
