// The service unit as installed: systemd's own checks pass and rate it
// safe, and the daemon still does all its work with no more than the
// capabilities the unit leaves it, CAP_KILL among them. Where systemd runs
// the machine, start and stop go through the unit, and the unit's stop
// stops only its own daemon.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/socket.h"
#include "tests/integration/tool_run.h"
#include "tests/support/sandbox.h"

namespace {

using tool::has;

const std::string UNIT = std::string(VIMU_SOURCE_DIR) + "/dist/vimumngdaemon.service";
constexpr uid_t TARO = 1234;

int shell(const std::string& command) {
  int status = system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The value of key in the unit, "" when absent.
std::string unit_value(const std::string& key) {
  std::string unit = read_file(UNIT);
  size_t at = unit.find("\n" + key + "=");
  if (at == std::string::npos) return "";
  at += key.size() + 2;
  return unit.substr(at, unit.find('\n', at) - at);
}

TEST(ToolServiceTest, SystemdVerifiesTheInstalledUnitAndRatesItSafe) {
  TOOL_NEED(shell("systemd-analyze --version >/dev/null 2>&1") == 0,
            "systemd-analyze is not installed (Debian package systemd)");
  std::string prefix = make_temp_dir();
  std::string log = prefix + ".log";
  ASSERT_EQ(shell("cmake --install '" VIMU_BINARY_DIR "' --prefix '" + prefix + "' >'" + log + "' 2>&1"), 0)
      << read_file(log);
  std::string unit = prefix + "/lib/systemd/system/vimumngdaemon.service";
  // Its Documentation= pages are looked up with man, under the prefix.
  EXPECT_EQ(shell("MANPATH='" + prefix + "/share/man' systemd-analyze verify '" + unit + "' >'" + log + "' 2>&1"), 0)
      << read_file(log);
  EXPECT_EQ(read_file(log), "");
  ASSERT_EQ(shell("systemd-analyze security --offline=yes '" + unit + "' >'" + log + "' 2>&1"), 0) << read_file(log);
  std::string report = read_file(log);
  size_t at = report.find("Overall exposure level for vimumngdaemon.service: ");
  ASSERT_NE(at, std::string::npos) << report;
  double level = atof(report.c_str() + at + 51);
  EXPECT_LE(level, 1.4) << report;
  unlink(log.c_str());
  remove_tree(prefix);
}

class ToolCapabilityTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (IsSkipped()) return;
    TOOL_NEED(sandbox::real_root(), "needs host root to drop capabilities and run clients as another user");
    TOOL_NEED(shell("setpriv --version >/dev/null 2>&1") == 0, "setpriv is not installed (Debian package util-linux)");
    sandbox::install_fixture_tree();
    sandbox::set_accounts("root:x:0:0::/root:/bin/sh\ntaro:x:1234:1235::/home/taro:/bin/sh\n"
                          "nobody:x:65534:65534::/nonexistent:/bin/false\n",
                          "root:x:0:\ntaro:x:1235:\nnogroup:x:65534:\n");
  }

  // Starts the daemon with only the capabilities named (setpriv's names,
  // "chown,kill"), without new privileges, as the unit does.
  void start_with(const std::string& capabilities) {
    std::string set = "-all";
    for (size_t at = 0; at <= capabilities.size();) {
      size_t comma = std::min(capabilities.find(',', at), capabilities.size());
      set += ",+" + capabilities.substr(at, comma - at);
      at = comma + 1;
    }
    std::string command = "setpriv --no-new-privs --bounding-set " + set + " --inh-caps " + set + " '" +
                          VIMU_DAEMON_PATH + "' >/run/vimu-start.log 2>&1";
    ASSERT_EQ(shell(command), 0) << read_file("/run/vimu-start.log");
    ASSERT_GT(sandbox::daemon_pid(), 0) << read_file("/run/vimu-start.log");
  }

  // Whether a live client process of taro's, with a wake-up socket that
  // listens, is still registered after the daemon restarts with only the
  // given capabilities: the start-up sweep tests each registered process
  // with kill(pid, 0), which a process of another user refuses without
  // CAP_KILL.
  bool kept_across_a_restart(const std::string& capabilities) {
    pid_t client = fork();
    if (client == 0) {
      if (setgid(1235) != 0 || setuid(TARO) != 0) _exit(1);
      for (;;) pause();
    }
    char wake[64];
    snprintf(wake, sizeof wake, "/var/run/vimuserver/vimumsgqueuewait_%08lx", static_cast<unsigned long>(client));
    EXPECT_EQ(tool::attach(client, "taro"), MNG_OK);
    EXPECT_EQ(tool::run({"stop"}).status, 0);  // which removes the clients' wake-up sockets
    int listener = sock_listen(wake);
    EXPECT_GE(listener, 0);
    start_with(capabilities);
    tool::Run status = tool::run({"status"});
    sock_unlisten(listener, wake);
    kill(client, SIGKILL);
    waitpid(client, nullptr, 0);
    // Held names do not outlive the daemon; the registration does.
    return has(status.out, "  pid " + std::to_string(client) + " holds no name\n");
  }
};

// The unit's CapabilityBoundingSet= in setpriv's words.
std::string unit_capabilities() {
  std::string names;
  std::string set = unit_value("CapabilityBoundingSet") + " ";
  for (size_t at = 0, space; (space = set.find(' ', at)) != std::string::npos; at = space + 1) {
    std::string cap = set.substr(at, space - at);
    if (cap.rfind("CAP_", 0) != 0) continue;
    for (char& c : cap) c = static_cast<char>(tolower(c));
    names += (names.empty() ? "" : ",") + cap.substr(4);
  }
  return names;
}

TEST_F(ToolCapabilityTest, TheUnitsCapabilitiesAreEnoughForAllTheWork) {
  ASSERT_EQ(unit_capabilities(), "chown,fowner,dac_override,kill");
  EXPECT_EQ(unit_value("NoNewPrivileges"), "yes");
  start_with(unit_capabilities());
  ASSERT_EQ(tool::run({"add", "taro"}).status, 0);
  struct stat st;
  ASSERT_EQ(stat("/var/opt/vimuzo/users/taro/vimuzo.aen", &st), 0);
  EXPECT_EQ(st.st_uid, TARO) << "given to its user: CAP_CHOWN";
  EXPECT_EQ(tool::run({"prepare", "taro"}).status, 0);
  EXPECT_TRUE(kept_across_a_restart(unit_capabilities())) << "a live client of another user stays: CAP_KILL";
  EXPECT_EQ(tool::run({"delete", "taro"}).status, 0);
  EXPECT_FALSE(path_exists("/var/opt/vimuzo/users/taro"));
}

TEST_F(ToolCapabilityTest, WithoutCapKillLiveClientsOfOtherUsersWouldBeDropped) {
  start_with("chown,fowner,dac_override");
  ASSERT_EQ(tool::run({"add", "taro"}).status, 0);
  EXPECT_FALSE(kept_across_a_restart("chown,fowner,dac_override")) << "what the unit's CAP_KILL is there for";
}

// The unit's stop (ExecStop=vimumngctl stop --only-pid=$MAINPID) against a
// daemon started by hand, which is not the unit's main process.
class ToolOnlyPidTest : public ServingTest {};

TEST_F(ToolOnlyPidTest, StopsOnlyTheDaemonOfThatPid) {
  pid_t daemon = sandbox::daemon_pid();
  struct Case {
    std::string main_pid;
    std::string out;
  };
  const Case cases[] = {
      {"", "no main process to stop\n"},
      {"x1", "no main process to stop\n"},
      {"4294967297", "no main process to stop\n"},
      {std::to_string(getpid()),
       "vimumngdaemon (pid " + std::to_string(daemon) + ") is not pid " + std::to_string(getpid()) + ": left running\n"},
  };
  for (const Case& c : cases) {
    tool::Run run = tool::run({"stop", "--only-pid=" + c.main_pid});
    EXPECT_EQ(run.status, 0) << c.main_pid;
    EXPECT_EQ(run.out, c.out) << c.main_pid;
    EXPECT_EQ(sandbox::daemon_pid(), daemon) << "the daemon was stopped for '" << c.main_pid << "'";
  }
  tool::Run own = tool::run({"stop", "--only-pid", std::to_string(daemon)});
  EXPECT_EQ(own.status, 0) << own.err;
  EXPECT_EQ(own.out, "stopped\n");
  EXPECT_EQ(sandbox::wait_daemon(daemon, 5000), 0);
  EXPECT_EQ(tool::run({"stop", "--only-pid", std::to_string(daemon)}).out, "vimumngdaemon is not running\n");
}

// On a machine that systemd runs (/run/systemd/system, in the sandbox's
// own /run) with the unit known, start and stop ask systemctl; a stand-in
// for it on PATH answers as systemd does after a start that failed with
// status 248, and writes down what it was asked.
class ToolUnderSystemdTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (IsSkipped()) return;
    sandbox::install_fixture_tree();
    ASSERT_TRUE(make_dirs("/run/systemd/system"));
    ASSERT_TRUE(make_dirs("/run/stub"));
    ASSERT_TRUE(write_file("/run/stub/systemctl",
                           "#!/bin/sh\n"
                           "echo \"$*\" >>/run/stub/asked\n"
                           "case \"$*\" in\n"
                           "  *--property=LoadState*) echo loaded ;;\n"
                           "  *--property=ExecStart*) echo '{ path=/usr/sbin/vimumngdaemon ; argv[]=/usr/sbin/vimumngdaemon ;"
                           " pid=12 ; code=exited ; status=248 }' ;;\n"
                           "  *--property=ActiveState*) echo failed ;;\n"
                           "  *--property=MainPID*) echo 0 ;;\n"
                           "  is-active*) echo active; exit 0 ;;\n"
                           "  start*) exit 1 ;;\n"
                           "esac\n",
                           0755));
  }
  tool::Run run(const std::vector<std::string>& args) {
    tool::How how;
    how.in_child = [] { setenv("PATH", ("/run/stub:" + std::string(getenv("PATH"))).c_str(), 1); };
    return tool::run(args, how);
  }
};

TEST_F(ToolUnderSystemdTest, StartAndStopGoThroughTheUnit) {
  tool::Run start = run({"start"});
  EXPECT_EQ(start.status, 1);
  EXPECT_EQ(start.err, "vimumngctl: vimumngdaemon.service did not start: the user database is missing or damaged: "
                       "run 'vimumngctl setup' (first start), or 'vimumngctl check' and 'vimumngctl repair' (exit status 248); "
                       "'systemctl status vimumngdaemon.service' tells more\n");
  EXPECT_EQ(sandbox::daemon_pid(), -1) << "the tool ran the daemon itself";
  EXPECT_TRUE(has(read_file("/run/stub/asked"), "\nstart vimumngdaemon.service\n"));

  tool::Run status = run({"status"});
  EXPECT_EQ(status.status, 3);
  EXPECT_EQ(status.out, "vimumngdaemon is not running\nvimumngdaemon.service failed: the user database is missing or "
                        "damaged: run 'vimumngctl setup' (first start), or 'vimumngctl check' and 'vimumngctl repair' (exit status 248)\n");

  tool::Run stop = run({"stop"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "stopped vimumngdaemon.service\n");
  EXPECT_TRUE(has(read_file("/run/stub/asked"), "\nstop vimumngdaemon.service\n"));
}

}  // namespace
