// Stored directories reached through links that root made, the /run
// spelling of the run directory and the system's own directories: the
// daemon and the tool judge what the path leads to, so no prepare writes
// there, no delete empties it, and restore, check and repair say so.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/integration/tool_run.h"
#include "tests/support/client.h"
#include "tests/support/files.h"
#include "tests/support/sandbox.h"
#include "tests/userdb/userinfo_builder.h"
#include "userdb/header.h"
#include "vimu/protocol.h"

namespace {

using tool::has;

const std::string SOCKET = "/var/run/vimuserver/vimuusermanagedaemon";
const std::string SYSTEM = "/var/opt/vimuzo/system/";
const std::string USERS = "/var/opt/vimuzo/users/";
const std::string MARKER = "a word the user taught the converter\n";

int32_t request(int code, const std::string& name) {
  return le32_at(exchange(frame(code, getpid(), z(name)), SOCKET), 1);
}

struct Stored {
  const char* name;
  std::string dir;  // "" for the default directory
};

// Writes a database of users, each with its stored directory or the default.
void write_database(const std::vector<Stored>& users) {
  PathInfoFileBuilder paths;
  for (const Stored& user : users) {
    if (!user.dir.empty()) paths.add(user.dir);
  }
  UserInfoFileBuilder builder;
  for (const Stored& user : users) {
    if (user.dir.empty()) {
      builder.add(user.name);
    } else {
      builder.add(user.name, paths.position(user.dir));
    }
  }
  ASSERT_TRUE(write_file(SYSTEM + "vimuuserpathinfo.dat", paths.build(), 0600));
  ASSERT_TRUE(write_file(SYSTEM + "vimuuserinfo.dat", builder.build(), 0600));
}

class LinkedDirTest : public ServingTest {
 protected:
  void SetUp() override {
    ServingTest::SetUp();
    if (stopped()) return;
    ASSERT_TRUE(path_exists(tool::PROGRAM)) << "build the vimumngctl target first";
    ASSERT_TRUE(make_dirs("/var/opt/stored", 0755));
    ASSERT_EQ(symlink("/var/opt/vimuzo", "/var/opt/stored/v"), 0);
    ASSERT_EQ(symlink("/var/opt/vimuzo/users", "/var/opt/stored/u"), 0);
    ASSERT_TRUE(make_dirs(USERS + "jiro", 0700));
    ASSERT_TRUE(write_file(USERS + "jiro/user.dic", MARKER, 0600));
  }
};

// Through a link to the data directory, to another user's directory, and
// the /run spelling of the run directory: prepare writes nothing there and
// delete removes nothing, and check names each of them.
TEST_F(LinkedDirTest, PrepareAndDeleteJudgeWhereALinkLeads) {
  write_database({{"jiro", ""},
                  {"taro", "/var/opt/stored/v/system/"},
                  {"hanako", "/var/opt/stored/u/jiro/"},
                  {"above", "/var/opt/stored/v/"},
                  {"run", "/run/vimuserver/"}});
  const std::string system_files = list_dir(SYSTEM);
  const std::string run_files = list_dir("/run/vimuserver");
  for (const char* name : {"taro", "hanako", "above", "run"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(request(REQ_PREPARE_USER, name), MNG_ERR_DIR);
    EXPECT_EQ(list_dir(SYSTEM), system_files);
    EXPECT_FALSE(path_exists("/var/opt/vimuzo/vimuzo.aen"));
    EXPECT_FALSE(path_exists(USERS + "jiro/vimuzo.aen"));
    EXPECT_EQ(list_dir("/run/vimuserver"), run_files);
  }

  tool::Run check = tool::run({"check"});
  EXPECT_EQ(check.status, 1);
  for (const char* said : {"user 'taro' may not have the directory /var/opt/stored/v/system/: it is the "
                           "database's directory (/var/opt/vimuzo/system/), however it is spelled",
                           "user 'hanako': directory /var/opt/stored/u/jiro/ is also the directory of user 'jiro'",
                           "user 'above' may not have the directory /var/opt/stored/v/: it lies above the "
                           "users' directory",
                           "user 'run' may not have the directory /run/vimuserver/: it is the daemon's run "
                           "directory (/var/run/vimuserver/), however it is spelled"}) {
    EXPECT_TRUE(has(check.out, said)) << said << "\n" << check.out;
  }

  for (const char* name : {"taro", "hanako", "above", "run"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(request(REQ_DELETE_USER, name), MNG_OK);
    for (const char* file : {"vimuuserinfo.dat", "vimuuserpathinfo.dat"}) EXPECT_TRUE(path_exists(SYSTEM + file));
    EXPECT_FALSE(path_exists(SYSTEM + "vimuzo.aen"));
    EXPECT_EQ(read_file(USERS + "jiro/user.dic"), MARKER);
    EXPECT_EQ(list_dir("/run/vimuserver"), run_files);
  }
  EXPECT_EQ(request(REQ_PREPARE_USER, "jiro"), MNG_OK);
}

// The daemon refuses an add whose default directory another user has
// through a link, and the tool names that user.
TEST_F(LinkedDirTest, AnAddNeverTakesADirectoryAnotherUserHasThroughALink) {
  ASSERT_TRUE(make_dirs("/var/opt/stored/hanako", 0700));
  ASSERT_TRUE(write_file("/var/opt/stored/hanako/user.dic", MARKER, 0600));
  ASSERT_EQ(symlink("/var/opt/stored", "/var/opt/stored/s"), 0);
  write_database({{"hanako", "/var/opt/stored/s/hanako/"}});
  ASSERT_EQ(rmdir((USERS + "jiro").c_str()) == 0 || errno == ENOTEMPTY, true);
  // Root links the users' directory entry of "saburo" to hanako's directory.
  ASSERT_EQ(rename("/var/opt/stored/hanako", (USERS + "saburo").c_str()), 0);
  ASSERT_EQ(symlink((USERS + "saburo").c_str(), "/var/opt/stored/hanako"), 0);
  tool::Run run = tool::run({"add", "saburo"});
  EXPECT_EQ(run.status, 9);  // "already exists": another user has it
  EXPECT_TRUE(has(run.err, "cannot add user 'saburo': user 'hanako' has its directory")) << run.err;
  EXPECT_EQ(read_file(USERS + "saburo/user.dic"), MARKER);
  EXPECT_EQ(list_dir(USERS + "saburo"), "user.dic");
}

// Restore refuses a dump that gives a user the system's own directories,
// however they are reached; check names such users in a database.
TEST_F(LinkedDirTest, TheSystemsOwnDirectoriesAreNoUsersDirectory) {
  ASSERT_EQ(symlink("/etc", "/var/opt/stored/etc"), 0);
  const std::vector<Stored> users = {{"e", "/etc/"},          {"r", "/root/"},
                                     {"h", "/home/"},         {"s", "/usr/local/sbin/"},
                                     {"l", "/var/opt/stored/etc/"}, {"v", "/var/"}};
  write_database(users);
  const std::string dump = "/run/vimu-linked.dump";
  // The dump holds them all, though it says the database is not sound.
  tool::run({"dump", dump});
  ASSERT_TRUE(has(read_file(dump), "/usr/local/sbin/"));
  tool::Run check = tool::run({"check"});
  EXPECT_EQ(check.status, 1);
  for (const Stored& user : users) {
    EXPECT_TRUE(has(check.out, std::string("user '") + user.name + "' may not have the directory " + user.dir))
        << user.name << "\n" << check.out;
  }
  sandbox::stop_daemon();
  write_database({});
  const std::string database = read_file(SYSTEM + "vimuuserinfo.dat");
  tool::Run restore = tool::run({"restore", dump});
  EXPECT_EQ(restore.status, 1);
  EXPECT_TRUE(has(restore.err, "6 users refused for their directory; nothing was changed")) << restore.err;
  EXPECT_EQ(read_file(SYSTEM + "vimuuserinfo.dat"), database);
}

// A /home of the sandbox's own (a fresh file system): prepare writes nothing
// into it and delete empties nothing.
TEST_F(LinkedDirTest, PrepareAndDeleteLeaveASystemDirectoryAlone) {
  ASSERT_EQ(mount("tmpfs", "/home", "tmpfs", 0, "size=1m"), 0) << strerror(errno);
  ASSERT_TRUE(write_file("/home/passwd", "kept", 0644));
  ASSERT_EQ(symlink("/home", "/var/opt/stored/h"), 0);
  write_database({{"h", "/home/"}, {"linked", "/var/opt/stored/h/"}});
  for (const char* name : {"h", "linked"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(request(REQ_PREPARE_USER, name), MNG_ERR_DIR);
    EXPECT_EQ(list_dir("/home"), "passwd");
  }
  for (const char* name : {"h", "linked"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(request(REQ_DELETE_USER, name), MNG_OK);
    EXPECT_EQ(read_file("/home/passwd"), "kept");
  }
  umount("/home");
}

// repair --remove-stray-dirs keeps a user's directory that the user's
// stored directory reaches through a link.
TEST_F(LinkedDirTest, RepairKeepsAUserDirectoryReachedThroughALink) {
  write_database({{"jiro", "/var/opt/stored/u/jiro/"}});
  ASSERT_TRUE(make_dirs(USERS + "gone", 0700));
  sandbox::stop_daemon();
  tool::Run repair = tool::run({"repair", "--remove-stray-dirs"});
  EXPECT_EQ(repair.status, 0) << repair.err;
  EXPECT_EQ(read_file(USERS + "jiro/user.dic"), MARKER);
  EXPECT_FALSE(path_exists(USERS + "gone"));
  EXPECT_TRUE(has(repair.out, "removed stray directory /var/opt/vimuzo/users/gone/")) << repair.out;
}

// Outside the users' directory, delete removes what the service put there
// and nothing else, and the directory only when that empties it.
TEST_F(LinkedDirTest, DeleteOutsideTheUsersDirectoryRemovesOnlyTheServicesFiles) {
  const std::string dir = "/var/opt/stored/taro/";
  ASSERT_TRUE(make_dirs(dir, 0700));
  ASSERT_TRUE(write_file(dir + "notes.txt", MARKER, 0600));
  ASSERT_TRUE(make_dirs("/var/opt/stored/empty", 0700));
  write_database({{"taro", dir}, {"hanako", "/var/opt/stored/empty/"}});
  ASSERT_EQ(request(REQ_PREPARE_USER, "taro"), MNG_OK);
  ASSERT_EQ(request(REQ_PREPARE_USER, "hanako"), MNG_OK);
  ASSERT_TRUE(path_exists(dir + "vimuzo.aen"));
  tool::Run run = tool::run({"delete", "taro"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(has(run.err, "lies outside the users' directory: only what the service put there was removed, "
                           "and 1 entry ('notes.txt') stay"))
      << run.err;
  EXPECT_EQ(list_dir(dir), "notes.txt");
  EXPECT_EQ(request(REQ_DELETE_USER, "hanako"), MNG_OK);
  EXPECT_FALSE(path_exists("/var/opt/stored/empty"));
}

}  // namespace
