// The directory rule by identity: what a path leads to is judged, through
// links root made, the /run spelling of the run directory, the system's own
// directories, mount points, and paths still to be made.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "tests/support/files.h"
#include "tests/support/sandbox.h"
#include "userdb/user_dirs.h"
#include "userdir/dir_rule.h"
#include "userdir/userdir.h"

namespace {

const std::string USERS = "/var/opt/vimuzo/users/";

class DirIdentityTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (stopped()) return;
    sandbox::install_fixture_tree();
    snprintf(users_dir, sizeof users_dir, "%s", USERS_DIR);
    ASSERT_TRUE(make_dirs(USERS + "taro", 0700));
    ASSERT_TRUE(make_dirs("/var/opt/stored/plain", 0700));
    ASSERT_TRUE(make_dirs("/run/vimuserver", 0755));
    ASSERT_EQ(symlink("/var/opt/vimuzo", "/var/opt/stored/v"), 0);
    ASSERT_EQ(symlink("/var/opt/vimuzo/users", "/var/opt/stored/u"), 0);
    ASSERT_EQ(symlink("/", "/var/opt/stored/root"), 0);
    ASSERT_EQ(symlink("/etc", "/var/opt/stored/etc"), 0);
  }
};

std::string verdict(const std::string& path) {
  DirPlace place;
  if (!dir_place_of_path(path.c_str(), &place)) return "cannot be placed";
  std::string why;
  return user_dir_place_allowed(place, reserved_places(), &why) ? "allowed" : why;
}

TEST_F(DirIdentityTest, WhatAPathLeadsToIsJudged) {
  if (stopped()) return;
  const struct {
    const char* path;
    const char* verdict;
  } cases[] = {
      {"/var/opt/stored/plain/", "allowed"},
      {"/var/opt/stored/new/", "allowed"},
      {"/var/opt/stored/new/deeper/", "allowed"},
      {"/var/opt/vimuzo/users/taro/", "allowed"},
      {"/var/opt/vimuzo/users/jiro/", "allowed"},
      {"/var/opt/stored/u/taro/", "allowed"},
      {"/var/opt/stored/v/system/", "it is the database's directory (/var/opt/vimuzo/system/)"},
      {"/var/opt/stored/v/system/new/", "it lies inside the database's directory (/var/opt/vimuzo/system/)"},
      {"/var/opt/stored/v/", "it lies above the users' directory (/var/opt/vimuzo/users/)"},
      {"/var/opt/stored/u/", "it is the users' directory (/var/opt/vimuzo/users/)"},
      {"/var/opt/stored/u/taro/sub/",
       "it lies inside a directory of the users' directory (/var/opt/vimuzo/users/) that another name may have"},
      {"/var/opt/stored/u/jiro/sub/",
       "it lies inside a directory of the users' directory (/var/opt/vimuzo/users/) that another name may have"},
      {"/run/vimuserver/", "it is the daemon's run directory (/var/run/vimuserver/)"},
      {"/run/vimuserver/x/", "it lies inside the daemon's run directory (/var/run/vimuserver/)"},
      {"/var/opt/stored/root/", "it lies above the users' directory (/var/opt/vimuzo/users/)"},
      {"/var/opt/stored/etc/", "it is a directory of the file system's hierarchy (/etc/)"},
      {"/var/opt/", "it lies above the users' directory (/var/opt/vimuzo/users/)"},
      {"/run/", "it lies above the daemon's run directory (/var/run/vimuserver/)"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.path), c.verdict) << c.path;
}

}  // namespace
