// The directory rule by identity: what a path leads to is judged, through
// links root made, the /run spelling of the run directory, the system's own
// directories, mount points, and paths still to be made.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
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
const std::string DOC = std::string(VIMU_SOURCE_DIR) + "/doc/directories.md";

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

// Every row of the document's table by identity, with its links made.
TEST_F(DirIdentityTest, WhatAPathLeadsToIsJudgedAsTheDocumentSays) {
  if (stopped()) return;
  std::ifstream doc(DOC);
  ASSERT_TRUE(doc) << DOC;
  std::string line;
  bool in_table = false;
  int rows = 0;
  while (std::getline(doc, line)) {
    if (line.rfind("### Judged by what the path leads to", 0) == 0) in_table = true;
    if (!in_table) continue;
    if (line.rfind("## ", 0) == 0) break;
    if (line.rfind("| `", 0) != 0) continue;
    size_t end = line.find("` | ");
    ASSERT_NE(end, std::string::npos) << line;
    std::string path = line.substr(3, end - 3);
    EXPECT_EQ(verdict(path), line.substr(end + 4, line.size() - end - 4 - 2)) << path;
    ++rows;
  }
  EXPECT_GT(rows, 0) << "no table by identity in " << DOC;
}

// A mount point, and a directory above one, are no user's directory.
TEST_F(DirIdentityTest, MountPointsAndWhatLiesAboveThem) {
  if (stopped()) return;
  ASSERT_TRUE(make_dirs("/var/opt/stored/disk/data", 0755));
  ASSERT_EQ(mount("tmpfs", "/var/opt/stored/disk/data", "tmpfs", 0, "size=1m"), 0) << strerror(errno);
  EXPECT_EQ(verdict("/var/opt/stored/disk/data/"), "it is a mount point");
  EXPECT_EQ(verdict("/var/opt/stored/disk/"), "it lies above a mount point");
  EXPECT_EQ(verdict("/var/opt/stored/disk/data/taro/"), "allowed");
  umount("/var/opt/stored/disk/data");
}

}  // namespace
