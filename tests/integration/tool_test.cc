// vimumngctl as an administrator runs it, in the sandbox: its command line,
// its words for every outcome and its exit statuses, with and without a
// daemon, as root and as another user; the read-only commands on files that
// cannot be written or read.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/integration/tool_run.h"
#include "tests/support/sandbox.h"
#include "tests/userdb/userinfo_builder.h"
#include "userdb/header.h"

namespace {

using tool::has;

// The tests run the tool with given arguments and compare exit status, standard output and
// standard error, often row by row from a table. The fixtures build on each other: the first
// offers a bare sandbox, the second adds a serving daemon, and the third adds just the database
// directory, for tests that write the files themselves. Damaged or unusual databases are composed
// in memory and written in place of the real file, so that list and check, which read the files
// without a daemon, have a known fault to report. Several tests are sequences in which each
// command relies on what the earlier ones left behind.
const std::string SOCKET = "/var/run/vimuserver/vimuusermanagedaemon";
// Kept without the tool's prefix and without the error name, so a test can look for it inside a
// longer message.
const std::string NOT_RUNNING = "the daemon is not running; start it with 'vimumngctl start'";
constexpr uid_t NOBODY = 65534;

class ToolTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // A skip in the base SetUp returns from that function alone, so it has to be asked for here
    // before going on.
    if (IsSkipped()) return;
    // Without the binary each run would end with 127 from the failed exec; this names the cause at
    // once.
    ASSERT_TRUE(path_exists(tool::PROGRAM)) << "build the vimumngctl target first";
  }
};

TEST_F(ToolTest, CommandLineAsGnuToolsTakeIt) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string text;  // part of what is printed
  };
  const std::string try_add = "Try 'vimumngctl add --help' for more information.";
  // Status 2 marks a wrong command line and 5 a name that cannot be used. The length limit is
  // tried from both sides: the empty name is below 1 byte, and 2042 bytes is one more than 2041.
  const Case cases[] = {
      {{}, 2, "vimumngctl: no command given\nTry 'vimumngctl --help' for more information.\n"},
      {{"--help"}, 0, "usage: vimumngctl [--help] [--version] COMMAND"},
      {{"help"}, 0, "  repair [--dry-run] [--remove-stray-dirs]  salvage a damaged user database"},
      {{"help", "help"}, 0, "usage: vimumngctl help [COMMAND]"},
      {{"help", "setup"}, 0, "usage: vimumngctl setup [--samples DIR]"},
      {{"help", "frobnicate"}, 2, "unknown command 'frobnicate'"},
      {{"--version"}, 0, "vimumngctl (vimumngdaemon) "},
      {{"frobnicate"}, 2, "vimumngctl: unknown command 'frobnicate'"},
      {{"add"}, 2, "vimumngctl: missing operand NAME\n" + try_add},
      {{"add", "a", "b"}, 2, "vimumngctl: extra operand 'b'\n" + try_add},
      {{"add", ""}, 5, "must be 1 to 2041 bytes"},
      {{"add", std::string(2042, 'n')}, 5, "must be 1 to 2041 bytes"},
      {{"add", "-x"}, 2, "vimumngctl: invalid option -- 'x'"},
      {{"add", "--frob", "taro"}, 2, "vimumngctl: unrecognized option '--frob'"},
      {{"list", "--force"}, 2, "vimumngctl: option '--force' is not taken by list"},
      {{"list", "--json=yes"}, 2, "option '--json' doesn't allow an argument"},
      {{"info", "extra"}, 2, "vimumngctl: extra operand 'extra'"},
      {{"setup", "--samples"}, 2, "vimumngctl: option '--samples' requires an argument"},
      {{"dump", "a", "b"}, 2, "extra operand 'b'"},
      {{"restore"}, 2, "missing operand FILE"},
      {{"add", "--help"}, 0, "usage: vimumngctl add [--force] NAME"},
      {{"--help", "status"}, 0, "usage: vimumngctl status [--json]"},
  };
  for (const auto& c : cases) {
    tool::Run run = tool::run(c.args);
    // The label is built from at most two arguments, and the first row has none, so the empty case
    // is taken apart before args[0] is read.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    // Both streams are searched together here; the next check then settles which of them the text
    // was allowed to be on.
    EXPECT_TRUE(has(run.out + run.err, c.text)) << run.out << run.err;
    // Usage errors go to standard error, help to standard output.
    EXPECT_TRUE(c.status == 0 ? run.err.empty() : run.out.empty()) << run.out << run.err;
  }
  // --samples=DIR is the same as --samples DIR, and -- ends the options.
  tool::Run setup = tool::run({"setup", "--samples=" + tool::SAMPLES});
  EXPECT_EQ(setup.status, 0) << setup.err;
  // The copied sample shows that the directory after the equals sign was really used.
  EXPECT_TRUE(path_exists("/opt/vimuzo/share/original/vimuzo.aen"));
  // In the table above, "-x" alone is an invalid option. After "--" it is a name, so the command
  // gets as far as looking for the daemon and fails there.
  EXPECT_TRUE(has(tool::run({"add", "--", "-x"}).err, NOT_RUNNING));
}

TEST_F(ToolTest, WithoutADaemonItSaysSoAndHowToStartIt) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"info"}, {"add", "taro"}, {"delete", "taro"}}) {
    SCOPED_TRACE(args[0]);
    tool::Run run = tool::run(args);
    // Status 3 is kept for a daemon that does not run, so a script can tell it from other
    // failures.
    EXPECT_EQ(run.status, 3);
    EXPECT_TRUE(has(run.err, "vimumngctl: " + NOT_RUNNING)) << run.err;
    EXPECT_TRUE(has(run.err, "(MNG_ERR_CONNECT)")) << run.err;
  }
  // As systemctl stop: stopping a daemon that does not run succeeds.
  tool::Run stop = tool::run({"stop"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "vimumngdaemon is not running\n");
  tool::Run status = tool::run({"status"});
  EXPECT_EQ(status.status, 3);
  EXPECT_EQ(status.out, "vimumngdaemon is not running\n");
  // Without a daemon the object ends after "running"; there is no pid, time or client list to
  // give.
  EXPECT_EQ(tool::run({"status", "--json"}).out, "{\"version\":1,\"running\":false}\n");
}

TEST_F(ToolTest, AnotherUserIsToldToRunAsRoot) {
  TOOL_NEED(sandbox::real_root(), "needs host root to run the tool as another user");
  // The daemon is started as root and serves, so the refusals below come from the caller's user
  // and not from a missing daemon.
  sandbox::install_fixture_tree();
  sandbox::start_serving();
  tool::How nobody;
  nobody.uid = NOBODY;
  for (const char* command : {"info", "stop", "status"}) {
    SCOPED_TRACE(command);
    tool::Run run = tool::run({command}, nobody);
    // Permission is reported as 4, apart from the 3 of a daemon that does not run: the tool must
    // not mistake one for the other.
    EXPECT_EQ(run.status, 4);
    EXPECT_TRUE(has(run.err, "vimumngctl: permission denied: run as root")) << run.err;
  }
  tool::Run add = tool::run({"add", "taro"}, nobody);
  EXPECT_TRUE(has(add.err, "permission denied: run as root")) << add.err;
  // The stop among the commands above was refused as well, so the daemon must have outlived it.
  EXPECT_TRUE(sandbox::daemon_pid() > 0) << "the daemon still serves";
}

// Adds the fixture tree and a serving daemon to the plain fixture, so a test can send its first
// command straight away.
class ToolDaemonTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    // A failed ASSERT in the base SetUp, like a skip, returns from that function alone. Without
    // this check a daemon would be started for a test that has already failed.
    if (IsSkipped() || HasFatalFailure()) return;
    sandbox::install_fixture_tree();
    sandbox::start_serving();
  }
};

TEST_F(ToolDaemonTest, InfoPrintsTheServersFactsAsLinesOrJson) {
  char host[256] = {};
  // One byte less than the buffer is offered, and the buffer starts out zeroed, so the name ends
  // with a zero byte even if it is cut.
  gethostname(host, sizeof host - 1);
  tool::Run run = tool::run({"info"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, std::string("server directory: /opt/vimuzo/lib/server/\n"
                                 "format version: 0x00020000\n"
                                 "slot capacity: 0\n"
                                 "host name: ") + host + "\n");
  tool::Run json = tool::run({"info", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  // The version appears twice, as a number and in hexadecimal: 0x00020000 is 2 times 65536, which
  // is 131072.
  EXPECT_EQ(json.out, std::string("{\"version\":1,\"server_directory\":\"/opt/vimuzo/lib/server/\",\"format_version\":131072,"
                                  "\"format_version_hex\":\"0x00020000\",\"slot_capacity\":0,\"host_name\":\"") +
                          host + "\"}\n");
}

TEST_F(ToolDaemonTest, StopWaitsUntilTheSocketIsGoneAndASecondStopIsNoFailure) {
  // Read before the stop, since afterwards there is no daemon left to ask for its pid.
  pid_t daemon = sandbox::daemon_pid();
  tool::Run run = tool::run({"stop"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "stopped\n");
  // A caller may start a new daemon as soon as stop returns, so the path has to be free by then.
  // The end of the process is waited for separately below.
  EXPECT_FALSE(path_exists(SOCKET)) << "gone by the time stop returns";
  EXPECT_EQ(sandbox::wait_daemon(daemon, 5000), 0);
  tool::Run again = tool::run({"stop"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "vimumngdaemon is not running\n");
}

// The steps form one story and cannot be reordered: the second add of taro fails because the first
// succeeded, and the second delete fails because the first removed the user.
TEST_F(ToolDaemonTest, EachOutcomeInWordsThatNameTheUser) {
  struct Step {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // Status 9 stands for a user that exists already and 6 for one that does not. List gives hanako
  // before taro although taro was added first. After the delete, check counts taro's record as
  // free, with "1 user" and "1 free record" in the singular.
  const Step steps[] = {
      {{"add", "taro"}, 0, "added taro\n", ""},
      {{"add", "taro"}, 9, "", "vimumngctl: user 'taro' already exists (MNG_ERR_EXISTS)\n"},
      {{"add", "hanako"}, 0, "added hanako\n", ""},
      {{"prepare", "taro"}, 0, "/var/opt/vimuzo/users/taro/\n", ""},
      {{"prepare", "jiro"}, 6, "", "vimumngctl: user 'jiro' does not exist (MNG_ERR_NOUSER)\n"},
      {{"list"}, 0, "hanako\ntaro\n", ""},
      {{"check"}, 0, "sound: 2 users, 0 free records\n", ""},
      {{"delete", "taro"}, 0, "deleted taro\n", ""},
      {{"delete", "taro"}, 6, "", "vimumngctl: user 'taro' does not exist (MNG_ERR_NOUSER)\n"},
      {{"list"}, 0, "hanako\n", ""},
      {{"check"}, 0, "sound: 1 user, 1 free record\n", ""},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.args[0] + (step.args.size() > 1 ? " " + step.args[1] : ""));
    tool::Run run = tool::run(step.args);
    EXPECT_EQ(run.status, step.status) << run.out << run.err;
    // Both streams are compared whole, so a stray warning on a successful step fails the test too.
    EXPECT_EQ(run.out, step.out);
    EXPECT_EQ(run.err, step.err);
  }
  // The delete took taro's directory with it and left that of hanako, with its sample file, alone.
  EXPECT_FALSE(path_exists("/var/opt/vimuzo/users/taro"));
  EXPECT_TRUE(path_exists("/var/opt/vimuzo/users/hanako/vimuzo.aen"));
}

TEST_F(ToolDaemonTest, AddRefusesNamesNoAdministratorMeansUnlessForced) {
  // A slash is written as the three bytes %2f in a directory name, so 86 slashes need 86 times 3,
  // or 258 bytes, and pass the limit of 255 although the name itself is short.
  const std::string long_slashes(86, '/');  // 258 bytes as a directory name
  struct Case {
    std::string name;
    const char* why;
  };
  // Each row gives a name and part of the reason expected for it. In the row with "a\xff" the
  // literal is split before "b", because a hexadecimal escape would otherwise take the b as a
  // further digit.
  const Case refused[] = {
      {"tab\tname", "the name holds the control byte \\x09"},
      {"del\x7f", "the name holds the control byte \\x7F"},
      {"line\n", "the name holds the control byte \\x0A"},
      {std::string(256, 'n'), "its directory name would be 256 bytes, more than the file system's limit of 255"},
      {long_slashes, "its directory name would be 258 bytes"},
      {"\xff", "the byte \\xFF at offset 0 is no character of the internal charset EUC-JP, so the settings "
                "file cannot name the user's directory and prepare would fail (MNG_ERR_DIRNAME)"},
      {"a\xff" "b", "the byte \\xFF at offset 1 is no character"},
      {"\xe5\xa4\xaa\xe9\x83\x8e", "is no character of the internal charset"},  // UTF-8 text
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.why);
    tool::Run run = tool::run({"add", c.name});
    EXPECT_EQ(run.status, 5) << run.err;
    EXPECT_TRUE(has(run.err, "vimumngctl: refusing to add user '")) << run.err;
    EXPECT_TRUE(has(run.err, c.why)) << run.err;
    // Each refusal names the option that overrides it, which the steps after the loop then use.
    EXPECT_TRUE(has(run.err, "(--force adds it all the same)")) << run.err;
  }
  EXPECT_EQ(tool::run({"list"}).out, "") << "the daemon saw none of them";

  // 255 bytes pass where 256 were refused above, which fixes the limit to the byte.
  EXPECT_EQ(tool::run({"add", std::string(255, 'n')}).status, 0) << "the limit itself is allowed";
  tool::Run forced = tool::run({"add", "--force", "tab\tname"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  // The control byte is escaped in what is printed, so a name cannot disturb the terminal or a log
  // line, while the name stored keeps its real byte.
  EXPECT_EQ(forced.out, "added tab\\x09name\n");
  EXPECT_EQ(forced.err, "vimumngctl: warning: adding user 'tab\\x09name' all the same: the name holds the control "
                        "byte \\x09\n");
  EXPECT_EQ(tool::run({"add", "\xC2\xC0\xCF\xBA"}).status, 0) << "a name in EUC-JP is no fault";
  tool::Run too_long = tool::run({"add", "--force", std::string(256, 'n')});
  // Force overrides the tool's own refusal but not the file system: the request reaches the
  // daemon, which cannot make a directory name of 256 bytes, and the status becomes 1 instead of
  // 5.
  EXPECT_EQ(too_long.status, 1);
  EXPECT_TRUE(has(too_long.err, "cannot be made or filled (MNG_ERR_DIR)")) << too_long.err;
}

// A refused add says what holds the directory: another user whose name
// spells it alike, or a leftover that is no user's.
TEST_F(ToolDaemonTest, AddSaysWhatHoldsItsDirectory) {
  // The directory is made by hand, without an add, so it belongs to no user in the database.
  ASSERT_TRUE(make_dirs("/var/opt/vimuzo/users/jiro"));
  ASSERT_TRUE(write_file("/var/opt/vimuzo/users/jiro/learned.dic", "learned words"));
  tool::Run leftover = tool::run({"add", "jiro"});
  EXPECT_EQ(leftover.status, 0) << leftover.err;
  EXPECT_EQ(leftover.out,
            "added jiro\nreused the existing directory /var/opt/vimuzo/users/jiro/, which held 1 entry "
            "('learned.dic'); the originals replaced files of their names, the rest stays\n");
  // The add filled the directory with the originals but must not touch a file whose name is not
  // among them.
  EXPECT_EQ(read_file("/var/opt/vimuzo/users/jiro/learned.dic"), "learned words");
  // This time a plain file stands where the directory should go. It cannot be reused, so the add
  // has to fail.
  ASSERT_TRUE(write_file("/var/opt/vimuzo/users/saburo", "a file"));
  tool::Run file = tool::run({"add", "saburo"});
  EXPECT_EQ(file.status, 1);
  EXPECT_EQ(file.err,
            "vimumngctl: cannot add user 'saburo': /var/opt/vimuzo/users/saburo/ exists already and is no "
            "directory (MNG_ERR_DIR)\n");
  // The failed add must not have replaced or emptied the file.
  EXPECT_EQ(read_file("/var/opt/vimuzo/users/saburo"), "a file");

  // The slash in "a/b" is spelled %2f in the directory name, so this user's directory is a%2fb.
  // The next name, "a%2fb", leads to the same directory although it is a different user name.
  ASSERT_EQ(tool::run({"add", "a/b"}).status, 0);
  tool::Run alike = tool::run({"add", "a%2fb"});
  // The same status as for a user that exists, yet the message has to name the other user, since
  // no "a%2fb" is in the database.
  EXPECT_EQ(alike.status, 9);
  EXPECT_TRUE(has(alike.err, "cannot add user 'a%2fb': user 'a/b' has its directory "
                             "/var/opt/vimuzo/users/a%2fb/ (names that differ only in"))
      << alike.err;
  // The same name again gets the plain message; the longer one is for two names that share a
  // directory.
  EXPECT_EQ(tool::run({"add", "a/b"}).err, "vimumngctl: user 'a/b' already exists (MNG_ERR_EXISTS)\n");
}

// A delete that leaves part of the directory says what and where, and fails.
TEST_F(ToolDaemonTest, DeleteSaysWhatItLeft) {
  ASSERT_EQ(tool::run({"add", "taro"}).status, 0);
  // A subdirectory with a file in it is what this delete does not remove, so the user's directory
  // stays behind as well.
  ASSERT_TRUE(make_dirs("/var/opt/vimuzo/users/taro/sub"));
  ASSERT_TRUE(write_file("/var/opt/vimuzo/users/taro/sub/kept", "x"));
  tool::Run run = tool::run({"delete", "taro"});
  // The user is gone and standard output says so, yet the status is 1, so that a script learns of
  // the files left behind.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "deleted taro\n");
  EXPECT_TRUE(has(run.err, "vimumngctl: user 'taro' is deleted, but its directory "
                           "/var/opt/vimuzo/users/taro/ could not be removed whole: "))
      << run.err;
  // The message names the entry that remained, not just the directory around it.
  EXPECT_TRUE(has(run.err, "'sub'")) << run.err;
}

// Prepare and delete of a restored user whose stored directory the rule
// forbids, or that is gone: the reason in words, and nothing written or
// removed there.
TEST_F(ToolDaemonTest, StoredDirectoriesInWords) {
  const std::string system = "/var/opt/vimuzo/system/";
  PathInfoFileBuilder paths;
  // The first path is the database's own directory, which no user may have, and the second does
  // not exist. Each user record below refers to its path by the position that the builder gives
  // for it.
  paths.add(system).add("/srv/gone/");
  ASSERT_TRUE(write_file(system + "vimuuserpathinfo.dat", paths.build(), 0600));
  // Both files are replaced while the daemon serves, and the prepare that follows expects an
  // answer from the new contents. The paths are written first, so the records do not point at
  // positions that are still missing.
  ASSERT_TRUE(write_file(system + "vimuuserinfo.dat",
                         UserInfoFileBuilder()
                             .add("taro", paths.position(system))
                             .add("hanako", paths.position("/srv/gone/"))
                             .build(),
                         0600));
  tool::Run forbidden = tool::run({"prepare", "taro"});
  EXPECT_EQ(forbidden.status, 1);
  EXPECT_EQ(forbidden.err,
            "vimumngctl: cannot prepare user 'taro': its directory /var/opt/vimuzo/system/ is no "
            "directory a user may have: it is the database's directory (/var/opt/vimuzo/system/) "
            "(MNG_ERR_DIR)\n");
  tool::Run gone = tool::run({"prepare", "hanako"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_TRUE(has(gone.err, "cannot prepare user 'hanako': its stored directory /srv/gone/ does not "
                            "exist, or the daemon cannot reach it"))
      << gone.err;
  // Prepare must not fall back to a new directory under the usual place when the stored one is
  // gone.
  EXPECT_FALSE(path_exists("/var/opt/vimuzo/users/hanako"));

  tool::Run kept = tool::run({"delete", "taro"});
  // The user is deleted and the status is 0; leaving the forbidden directory in place is a warning
  // here, not a failure.
  EXPECT_EQ(kept.status, 0) << kept.err;
  EXPECT_EQ(kept.err,
            "vimumngctl: warning: its directory /var/opt/vimuzo/system/ is left in place: it is the "
            "database's directory (/var/opt/vimuzo/system/)\n");
  // Had the delete treated this directory like any other, it would have taken the database with
  // it.
  for (const char* file : {"vimuuserinfo.dat", "vimuuserpathinfo.dat"}) {
    EXPECT_TRUE(path_exists(system + file)) << file;
  }
  // A sample file here would mean that prepare had filled the forbidden directory before refusing
  // it.
  EXPECT_FALSE(path_exists(system + "vimuzo.aen"));
  tool::Run missing = tool::run({"delete", "hanako"});
  EXPECT_EQ(missing.status, 0) << missing.err;
  // A stored directory that is already gone leaves nothing to remove, so this delete has nothing
  // to warn about.
  EXPECT_EQ(missing.err, "");
}

TEST_F(ToolDaemonTest, DeleteOfAUserInUseNamesTheProcesses) {
  ASSERT_EQ(tool::run({"add", "taro"}).status, 0);
  // Two live processes hold the name, so the message has to list more than one pid. They are
  // expected in the order of the attach calls.
  tool::Sleeper first, second;
  ASSERT_EQ(tool::attach(first.pid(), "taro"), MNG_OK);
  ASSERT_EQ(tool::attach(second.pid(), "taro"), MNG_OK);
  tool::Run run = tool::run({"delete", "taro"});
  // Status 8 tells a user in use from one that does not exist, which gives 6.
  EXPECT_EQ(run.status, 8);
  EXPECT_EQ(run.err, "vimumngctl: user 'taro' is in use by processes " + std::to_string(first.pid()) + ", " +
                         std::to_string(second.pid()) + " (MNG_ERR_BUSY)\n");
}

TEST_F(ToolDaemonTest, ListAndCheckSpeakJson) {
  // These three names would be refused without --force: one for its control byte, the others
  // because their bytes are no characters of the internal charset.
  ASSERT_EQ(tool::run({"add", "--force", "tab\tname"}).status, 0);
  ASSERT_EQ(tool::run({"add", "--force", "\xff\xfe"}).status, 0);
  ASSERT_EQ(tool::run({"add", "--force", "\xe5\xa4\xaa\xe9\x83\x8e"}).status, 0);  // UTF-8 text stays text
  tool::Run list = tool::run({"list", "--json"});
  EXPECT_EQ(list.status, 0) << list.err;
  // A name is always a string; one that is not UTF-8 has its bytes beside it.
  EXPECT_EQ(list.out,
            "{\"version\":1,\"users\":[{\"name\":\"tab\\u0009name\",\"directory\":\"/var/opt/vimuzo/users/tab\\u0009name/\"},"
            "{\"name\":\"\xe5\xa4\xaa\xe9\x83\x8e\",\"directory\":\"/var/opt/vimuzo/users/\xe5\xa4\xaa\xe9\x83\x8e/\"},"
            "{\"name\":\"\\\\xFF\\\\xFE\",\"name_bytes\":[255,254],\"directory\":\"/var/opt/vimuzo/users/\\\\xFF\\\\xFE/\","
            "\"directory_bytes\":[47,118,97,114,47,111,112,116,47,118,105,109,117,122,111,47,117,"
            "115,101,114,115,47,255,254,47]}]}\n");
  tool::Run check = tool::run({"check", "--json"});
  EXPECT_EQ(check.status, 0) << check.err;
  // Odd bytes in a name are no damage: check calls the database sound and leaves its lists of
  // faults and notes empty.
  EXPECT_EQ(check.out, "{\"version\":1,\"sound\":true,\"users\":3,\"free_records\":0,\"faults\":[],\"notes\":[],\"unreadable\":[],\"stray_directories\":[],\"stray_lines\":[]}\n");
}

TEST_F(ToolDaemonTest, OutputThatCannotBeWrittenFailsAndTheSummaryFollowsTheDetails) {
  ASSERT_EQ(tool::run({"add", "taro"}).status, 0);
  tool::How full;
  // Writes to /dev/full fail with "No space left on device", which makes a full disk without
  // filling one.
  full.stdout_path = "/dev/full";
  for (const auto& args : std::vector<std::vector<std::string>>{{"list"}, {"check"}, {"info"}, {"status"}, {"dump"}}) {
    SCOPED_TRACE(args[0]);
    tool::Run run = tool::run(args, full);
    EXPECT_EQ(run.status, 1);
    // The error is one line for each command, and it replaces a status of 0 with 1, so lost output
    // does not pass as success.
    EXPECT_EQ(run.err, "vimumngctl: write error on standard output: No space left on device\n");
  }
  // Damage: the names reached, then the summary, in that order in one file.
  sandbox::stop_daemon();
  UserInfoFileBuilder builder;
  std::string bytes = builder.add("taro").add("hanako").build();
  // The record of taro now names itself as the next one, a cycle that a reader without a check
  // would follow for ever.
  point(bytes, builder.position("taro"), NEXT_USER, builder.position("taro"));
  ASSERT_TRUE(write_file(USERINFO_FILE, bytes, 0600));
  tool::How together;
  // Both streams share one open file and its write position, so the file shows the order in which
  // the tool wrote them out.
  together.together = true;
  tool::Run list = tool::run({"list"}, together);
  EXPECT_EQ(list.status, 1);
  // The text must stand at the very start, which proves the order: first both names, then the
  // summary. It stops at the bracket because the details after it are not the subject here.
  EXPECT_EQ(list.out.rfind("hanako\ntaro\nvimumngctl: list: the database is damaged (", 0), 0u) << list.out;
}

// Adds just the database directory to the plain fixture, with no daemon and no sample files, so
// each test decides which files the tool finds.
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
  tool::Run list = tool::run({"list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "line\\x0Abreak\ntaro\n") << "names in bucket order, control bytes escaped";
  EXPECT_EQ(tool::run({"check"}).status, 0);

  // The same self-reference as in the test of unwritable output, made this time in the bytes that
  // were just listed without a fault.
  point(bytes, builder.position("taro"), NEXT_USER, builder.position("taro"));
  ASSERT_TRUE(write_file(USERINFO_FILE, bytes, 0600));
  tool::Run check = tool::run({"check"});
  EXPECT_EQ(check.status, 1);
  // The record of taro was added first and so begins at 2048, directly after the 2048 bytes of an
  // empty database. That is why both ends of the cycle have this number.
  EXPECT_EQ(check.out, "fault: bucket 465: cycle: next_user of record 2048 leads back to record 2048\n");
  // The fault itself goes to standard output as the result, while the count and the error name go
  // to standard error.
  EXPECT_EQ(check.err, "vimumngctl: check: 1 fault (MNG_ERR_FILE)\n");
  tool::Run json = tool::run({"check", "--json"});
  EXPECT_EQ(json.out, "{\"version\":1,\"sound\":false,\"users\":2,\"free_records\":0,\"faults\":[\"bucket 465: cycle: next_user of "
                      "record 2048 leads back to record 2048\"],\"notes\":[],\"unreadable\":[],\"stray_directories\":[],\"stray_lines\":[]}\n");
  list = tool::run({"list"});
  EXPECT_EQ(list.status, 1);
  EXPECT_EQ(list.out, "line\\x0Abreak\ntaro\n") << "what is reachable is still listed";
  EXPECT_TRUE(has(list.err, "MNG_ERR_FILE")) << list.err;

  ASSERT_EQ(unlink(USERINFO_FILE), 0);
  // A missing database is a failure for both commands, not an empty list or a sound result.
  EXPECT_EQ(tool::run({"check"}).status, 1);
  EXPECT_EQ(tool::run({"list"}).status, 1);
}

// A database with a journal of changes that are all done, as every
// database the daemon has changed has.
void make_changed_database() {
  // Two adds and one delete leave one user and one free record, the numbers the tests expect. The
  // ASSERT lines return from this helper alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
  sandbox::install_fixture_tree();
  sandbox::start_serving();
  ASSERT_EQ(tool::run({"add", "taro"}).status, 0);
  ASSERT_EQ(tool::run({"add", "hanako"}).status, 0);
  ASSERT_EQ(tool::run({"delete", "hanako"}).status, 0);
  // The daemon is stopped so that the commands under test find files at rest; the journal must
  // remain after it.
  ASSERT_EQ(sandbox::stop_daemon(), 0);
  ASSERT_TRUE(path_exists(std::string(USERINFO_FILE) + ".journal"));
}

TEST_F(ToolFilesTest, ReadOnlyFileSystemGetsTheTrueAnswer) {
  ASSERT_NO_FATAL_FAILURE(make_changed_database());
  const char* system = "/var/opt/vimuzo/system";
  // Binding the directory onto itself makes it a mount of its own, so it can be made read-only
  // without touching the rest of the sandbox.
  ASSERT_EQ(mount(system, system, nullptr, MS_BIND, nullptr), 0);
  // A second call is needed because the kernel ignores the read-only flag when a bind mount is
  // first made. Permission bits would not do, as root may write in spite of them.
  ASSERT_EQ(mount(nullptr, system, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  tool::Run check = tool::run({"check"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_EQ(check.out, "sound: 1 user, 1 free record\n") << "no journaled change is claimed";
  tool::Run list = tool::run({"list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "taro\n");
}

TEST_F(ToolFilesTest, AnotherUserIsToldWhatCannotBeReadNeverThatItIsDamaged) {
  TOOL_NEED(sandbox::real_root(), "needs host root to run the tool as another user");
  ASSERT_NO_FATAL_FAILURE(make_changed_database());
  tool::How nobody;
  nobody.uid = NOBODY;
  const std::string journal = std::string(USERINFO_FILE) + ".journal";

  // The files themselves readable, the journal not.
  ASSERT_EQ(chmod(USERINFO_FILE, 0644), 0);
  ASSERT_EQ(chmod(journal.c_str(), 0600), 0);
  tool::Run check = tool::run({"check"}, nobody);
  EXPECT_EQ(check.status, 4);
  // Nothing goes to standard output: without the journal the tool cannot know whether the files
  // show the final state, so it gives no verdict.
  EXPECT_EQ(check.out, "");
  EXPECT_EQ(check.err, "vimumngctl: check: cannot read the journal " + journal +
                           " (Permission denied): whether a change is pending is unknown\n"
                           "vimumngctl: check: permission denied: run as root\n");
  // Readable, the journal is read, not written: no false story.
  ASSERT_EQ(chmod(journal.c_str(), 0644), 0);
  check = tool::run({"check"}, nobody);
  // Reading is enough here; another user may not write the journal, and the tool must not report
  // that as a pending change or an error.
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out, "sound: 1 user, 1 free record\n");

  ASSERT_EQ(chmod(USERINFO_FILE, 0600), 0);
  for (const char* command : {"check", "list"}) {
    SCOPED_TRACE(command);
    tool::Run run = tool::run({command}, nobody);
    EXPECT_EQ(run.status, 4);
    // The status and message alone would not rule out a wrong claim beside them, so both streams
    // are searched for words of damage.
    EXPECT_FALSE(has(run.out + run.err, "fault")) << run.out << run.err;
    EXPECT_FALSE(has(run.out + run.err, "damaged")) << run.out << run.err;
    EXPECT_EQ(run.err, std::string("vimumngctl: ") + command + ": cannot read the user-info file " + USERINFO_FILE +
                           " (Permission denied)\nvimumngctl: " + command + ": permission denied: run as root\n");
  }
}

// Every entry under dir with its mode, change time and contents.
std::string snapshot(const std::string& dir) {
  std::string all;
  struct stat st;
  // A path that does not exist gives an empty text, so a directory that appears later changes the
  // snapshot. With lstat a symbolic link is recorded as itself.
  if (lstat(dir.c_str(), &st) != 0) return all;
  // The change time is set by the kernel on each write or change of mode, so a file rewritten with
  // the same bytes still shows up as touched.
  all += dir + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_ctim.tv_nsec) + "\n";
  if (!S_ISDIR(st.st_mode)) return all + read_file(dir) + "\n";
  std::string names = list_dir(dir);
  // Names come as one text separated by single spaces, so this holds for trees whose names have no
  // spaces. For "a b" the first name ends at 1 and the second starts at 2; the last one ends at
  // the size of the text, which also ends the loop.
  for (size_t at = 0; at < names.size();) {
    size_t space = std::min(names.find(' ', at), names.size());
    all += snapshot(dir + "/" + names.substr(at, space - at));
    at = space + 1;
  }
  return all;
}

TEST_F(ToolFilesTest, SetupTwiceChangesNothingTheSecondTimeAndTheDaemonStartsOnIt) {
  // The fixture has already made this directory. It is removed so that setup has to create it and
  // the mode checked below is setup's own.
  ASSERT_EQ(rmdir("/var/opt/vimuzo/system"), 0);
  tool::Run first = tool::run({"setup", "--samples", tool::SAMPLES});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(path_mode("/var/opt/vimuzo/system"), 0755);
  EXPECT_EQ(path_mode("/var/opt/vimuzo/users"), 0755);
  EXPECT_EQ(path_mode(USERINFO_FILE), 0600);
  // The lists of names are compared with the source tree, so a sample added there is covered
  // without a change here.
  EXPECT_EQ(list_dir("/opt/vimuzo/share/original"), list_dir(tool::SAMPLES + "/original"));
  EXPECT_EQ(list_dir("/opt/vimuzo/share/systemdic"), list_dir(tool::SAMPLES + "/systemdic"));

  // Taken after the first setup and before the second, so that a difference can come from the
  // second run alone.
  std::string before = snapshot("/var/opt") + snapshot("/opt");
  tool::Run second = tool::run({"setup", "--samples", tool::SAMPLES});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(snapshot("/var/opt") + snapshot("/opt"), before);
  // The snapshot shows that nothing changed on disk; these two check that the tool does not claim
  // otherwise.
  EXPECT_FALSE(has(second.out, "created")) << second.out;
  EXPECT_FALSE(has(second.out, "copied")) << second.out;

  tool::Run start = tool::run({"start"});
  ASSERT_EQ(start.status, 0) << start.err;
  tool::Run add = tool::run({"add", "taro"});
  EXPECT_EQ(add.status, 0) << add.err;
  // The add must give the user the very sample that setup copied, which ties setup, daemon and
  // source tree together.
  EXPECT_EQ(read_file("/var/opt/vimuzo/users/taro/vimuzo.aen"), read_file(tool::SAMPLES + "/original/vimuzo.aen"));
  struct stat st;
  // The link itself has to be examined; stat would follow it and report the dictionary behind it.
  ASSERT_EQ(lstat("/var/opt/vimuzo/users/taro/main.dic", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "system dictionaries are linked from the copied samples";
}

TEST_F(ToolFilesTest, SetupWritesTheBytesTheDaemonWould) {
  // Called in the test process itself, without tool or daemon, this leaves the new database at the
  // usual path to be read back.
  udb_create();
  std::string daemons = read_file(USERINFO_FILE);
  // The size is checked first, so that two empty results could not pass as equal.
  ASSERT_EQ(daemons.size(), 2048u);
  EXPECT_EQ(udb_empty_file(), daemons);
}

}  // namespace
