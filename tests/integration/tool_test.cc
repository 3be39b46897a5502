// vimumngctl as an administrator runs it, in the sandbox: its output lines
// and exit statuses with and without a daemon.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/sandbox.h"
#include "tests/userdb/userinfo_builder.h"
#include "tools/setup.h"
#include "userdb/header.h"

namespace {

const std::string TOOL = std::string(VIMU_BINARY_DIR) + "/tools/vimumngctl";
const std::string SAMPLES = std::string(VIMU_SOURCE_DIR) + "/dist/share";
const std::string SOCKET = "/var/run/vimuserver/vimuusermanagedaemon";

struct ToolRun {
  int status = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

ToolRun run_tool(const std::vector<std::string>& args) {
  ToolRun run;
  std::string dir = make_temp_dir();
  std::string out = dir + "/out";
  std::string err = dir + "/err";
  pid_t child = fork();
  if (child == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, 1);
    dup2(e, 2);
    std::vector<char*> argv{const_cast<char*>("vimumngctl")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(TOOL.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  run.out = read_file(out);
  run.err = read_file(err);
  remove_tree(dir);
  return run;
}

class ToolTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(path_exists(TOOL)) << "build the vimumngctl target first";
  }
};

TEST_F(ToolTest, UsageErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* text;  // part of what is printed
  };
  const Case cases[] = {
      {{}, 2, "no command given"},
      {{"--help"}, 0, "usage: vimumngctl COMMAND"},
      {{"frobnicate"}, 2, "unknown command frobnicate"},
      {{"add"}, 2, "needs one user name"},
      {{"add", "a", "b"}, 2, "needs one user name"},
      {{"add", ""}, 2, "must be 1 to 2041 bytes"},
      {{"add", std::string(2042, 'n')}, 2, "must be 1 to 2041 bytes"},
      {{"add", "-x"}, 2, "unknown option -x"},
      {{"info", "extra"}, 2, "takes no operands"},
      {{"setup", "--samples"}, 2, "unknown option --samples"},
      {{"add", "--help"}, 0, "usage: vimumngctl add NAME"},
      {{"delete", "--help"}, 0, "usage: vimumngctl delete NAME"},
      {{"prepare", "--help"}, 0, "usage: vimumngctl prepare NAME"},
      {{"info", "--help"}, 0, "usage: vimumngctl info"},
      {{"stop", "--help"}, 0, "usage: vimumngctl stop"},
      {{"list", "--help"}, 0, "usage: vimumngctl list"},
      {{"check", "--help"}, 0, "usage: vimumngctl check"},
      {{"setup", "--help"}, 0, "usage: vimumngctl setup [--samples DIR]"},
  };
  for (const auto& c : cases) {
    ToolRun run = run_tool(c.args);
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_NE((run.out + run.err).find(c.text), std::string::npos) << run.out << run.err;
  }
}

TEST_F(ToolTest, WithoutADaemonRequestsExitTwo) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"info"}, {"stop"}, {"add", "taro"}}) {
    SCOPED_TRACE(args[0]);
    ToolRun run = run_tool(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("the daemon cannot be reached: MNG_ERR_CONNECT"), std::string::npos) << run.err;
  }
}

class ToolDaemonTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    sandbox::install_fixture_tree();
    sandbox::start_serving();
  }
};

TEST_F(ToolDaemonTest, InfoPrintsTheServersFacts) {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  ToolRun run = run_tool({"info"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, std::string("server directory: /opt/vimuzo/lib/server/\n"
                                 "format version: 0x00020000\n"
                                 "slot capacity: 0\n"
                                 "host name: ") + host + "\n");
}

TEST_F(ToolDaemonTest, StopWaitsUntilTheSocketIsGone) {
  pid_t daemon = sandbox::daemon_pid();
  ToolRun run = run_tool({"stop"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "stopped\n");
  EXPECT_FALSE(path_exists(SOCKET)) << "gone by the time stop returns";
  EXPECT_EQ(sandbox::wait_daemon(daemon, 5000), 0);
  EXPECT_EQ(run_tool({"stop"}).status, 2);
}

TEST_F(ToolDaemonTest, AddPrepareListCheckDelete) {
  struct Step {
    std::vector<std::string> args;
    int status;
    std::string out;
    const char* err;  // part of the failure line, or empty
  };
  const Step steps[] = {
      {{"add", "taro"}, 0, "added taro\n", ""},
      {{"add", "taro"}, 1, "", "vimumngctl: add taro: MNG_ERR_EXISTS"},
      {{"add", "hanako"}, 0, "added hanako\n", ""},
      {{"prepare", "taro"}, 0, "/var/opt/vimuzo/users/taro/\n", ""},
      {{"prepare", "jiro"}, 1, "", "vimumngctl: prepare jiro: MNG_ERR_NOUSER"},
      {{"list"}, 0, "hanako\ntaro\n", ""},
      {{"check"}, 0, "sound: 2 users, 0 free records\n", ""},
      {{"delete", "taro"}, 0, "deleted taro\n", ""},
      {{"delete", "taro"}, 1, "", "vimumngctl: delete taro: MNG_ERR_NOUSER"},
      {{"list"}, 0, "hanako\n", ""},
      {{"check"}, 0, "sound: 1 users, 1 free records\n", ""},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.args[0] + (step.args.size() > 1 ? " " + step.args[1] : ""));
    ToolRun run = run_tool(step.args);
    EXPECT_EQ(run.status, step.status) << run.out << run.err;
    EXPECT_EQ(run.out, step.out);
    EXPECT_NE(run.err.find(step.err), std::string::npos) << run.err;
  }
  EXPECT_FALSE(path_exists("/var/opt/vimuzo/users/taro"));
  EXPECT_TRUE(path_exists("/var/opt/vimuzo/users/hanako/vimuzo.aen"));
}

class ToolFilesTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(make_dirs("/var/opt/vimuzo/system"));
  }
};

TEST_F(ToolFilesTest, ListAndCheckReadDamagedFilesWithoutADaemon) {
  UserInfoFileBuilder builder;
  std::string bytes = builder.add("taro").add("line\nbreak").build();
  ASSERT_TRUE(write_file(USERINFO_FILE, bytes, 0600));
  ToolRun list = run_tool({"list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "line\\x0Abreak\ntaro\n") << "names in bucket order, control bytes escaped";
  EXPECT_EQ(run_tool({"check"}).status, 0);

  point(bytes, builder.position("taro"), NEXT_USER, builder.position("taro"));
  ASSERT_TRUE(write_file(USERINFO_FILE, bytes, 0600));
  ToolRun check = run_tool({"check"});
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(check.out, "fault: bucket 465: cycle: next_user of record 2048 leads back to record 2048\n");
  EXPECT_EQ(check.err, "vimumngctl: check: 1 fault: MNG_ERR_FILE\n");
  list = run_tool({"list"});
  EXPECT_EQ(list.status, 1);
  EXPECT_EQ(list.out, "line\\x0Abreak\ntaro\n") << "what is reachable is still listed";
  EXPECT_NE(list.err.find("MNG_ERR_FILE"), std::string::npos) << list.err;

  ASSERT_EQ(unlink(USERINFO_FILE), 0);
  EXPECT_EQ(run_tool({"check"}).status, 1);
  EXPECT_EQ(run_tool({"list"}).status, 1);
}

// Every entry under dir with its mode, change time and contents.
std::string snapshot(const std::string& dir) {
  std::string all;
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) return all;
  all += dir + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_ctim.tv_nsec) + "\n";
  if (!S_ISDIR(st.st_mode)) return all + read_file(dir) + "\n";
  std::string names = list_dir(dir);
  for (size_t at = 0; at < names.size();) {
    size_t space = std::min(names.find(' ', at), names.size());
    all += snapshot(dir + "/" + names.substr(at, space - at));
    at = space + 1;
  }
  return all;
}

TEST_F(ToolFilesTest, SetupTwiceChangesNothingTheSecondTimeAndTheDaemonStartsOnIt) {
  ASSERT_EQ(rmdir("/var/opt/vimuzo/system"), 0);
  ToolRun first = run_tool({"setup", "--samples", SAMPLES});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(path_mode("/var/opt/vimuzo/system"), 0755);
  EXPECT_EQ(path_mode(USERINFO_FILE), 0600);
  EXPECT_EQ(list_dir("/opt/vimuzo/share/original"), list_dir(SAMPLES + "/original"));
  EXPECT_EQ(list_dir("/opt/vimuzo/share/systemdic"), list_dir(SAMPLES + "/systemdic"));
  EXPECT_EQ(read_file("/opt/vimuzo/share/original/vimuzo.aen"), read_file(SAMPLES + "/original/vimuzo.aen"));

  std::string before = snapshot("/var/opt") + snapshot("/opt");
  ToolRun second = run_tool({"setup", "--samples", SAMPLES});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(snapshot("/var/opt") + snapshot("/opt"), before);
  EXPECT_EQ(second.out.find("created"), std::string::npos) << second.out;
  EXPECT_EQ(second.out.find("copied"), std::string::npos) << second.out;

  sandbox::start_serving();
  ToolRun add = run_tool({"add", "taro"});
  EXPECT_EQ(add.status, 0) << add.err;
  EXPECT_EQ(read_file("/var/opt/vimuzo/users/taro/vimuzo.aen"), read_file(SAMPLES + "/original/vimuzo.aen"));
  struct stat st;
  ASSERT_EQ(lstat("/var/opt/vimuzo/users/taro/main.dic", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "system dictionaries are linked from the copied samples";
}

TEST_F(ToolFilesTest, SetupWritesTheBytesTheDaemonWould) {
  udb_create();
  std::string daemons = read_file(USERINFO_FILE);
  ASSERT_EQ(daemons.size(), 2048u);
  EXPECT_EQ(udb_empty_file(), daemons);
}

}  // namespace
