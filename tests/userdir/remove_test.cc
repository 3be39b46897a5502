#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/userdir/userdir_fixture.h"

namespace {

using UserDirRemove = UserDirTest;

TEST_F(UserDirRemove, RemovesEveryKindOfEntryButFollowsNoLink) {
  HangGuard guard;
  Victim victim;
  ASSERT_TRUE(victim.make(root_ + "/outside"));
  const std::string dir = user_dir("taro");
  ASSERT_TRUE(make_dirs(dir + "empty-subdir"));
  ASSERT_TRUE(write_file(dir + "vimuzo.aen", "x"));
  ASSERT_TRUE(write_file(dir + ".hidden", "x"));
  ASSERT_EQ(symlink(victim.path.c_str(), (dir + "main.dic").c_str()), 0);
  ASSERT_EQ(symlink((root_ + "/outside").c_str(), (dir + "dir-link").c_str()), 0);
  ASSERT_EQ(link(victim.path.c_str(), (dir + "hard").c_str()), 0);
  ASSERT_EQ(mkfifo((dir + "pipe").c_str(), 0600), 0);

  EXPECT_EQ(remove("taro"), MNG_OK);
  EXPECT_FALSE(path_exists(dir));
  victim.expect_untouched();
  EXPECT_EQ(list_dir(root_ + "/outside"), "victim");
}

TEST_F(UserDirRemove, GivenDirectoryIsRemoved) {
  ASSERT_TRUE(make_dirs(root_ + "/elsewhere"));
  ASSERT_TRUE(write_file(root_ + "/elsewhere/file", "x"));
  EXPECT_EQ(remove("taro", (root_ + "/elsewhere/").c_str()), MNG_OK);
  EXPECT_FALSE(path_exists(root_ + "/elsewhere"));
}

TEST_F(UserDirRemove, MissingDirectoryCountsAsRemoved) {
  EXPECT_EQ(remove("taro"), MNG_OK);
  EXPECT_EQ(remove("taro", (root_ + "/missing/").c_str()), MNG_OK);
}

// The entries of dir in the order a listing gives them.
std::vector<std::string> listing_order(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(d);
  }
  return names;
}

// A subdirectory that is not empty cannot be removed: the removal stops
// there, so what the listing gives before it is gone and what it gives
// after it is still there.
TEST_F(UserDirRemove, RemovalStopsAtTheFirstEntryThatCannotBeRemoved) {
  const std::string dir = user_dir("taro");
  ASSERT_TRUE(make_dirs(dir));
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(write_file(dir + "a" + std::to_string(i), "x"));
  std::string blocker = "sub";
  ASSERT_TRUE(make_dirs(dir + blocker));
  ASSERT_TRUE(write_file(dir + blocker + "/kept", "x"));
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(write_file(dir + "b" + std::to_string(i), "x"));
  // Where the listing puts an entry depends on the file system: the
  // subdirectory is renamed until it is neither first nor last.
  std::vector<std::string> order = listing_order(dir);
  for (int tries = 0; tries < 50 && (order.front() == blocker || order.back() == blocker); ++tries) {
    std::string renamed = "sub" + std::to_string(tries);
    ASSERT_EQ(rename((dir + blocker).c_str(), (dir + renamed).c_str()), 0);
    blocker = renamed;
    order = listing_order(dir);
  }
  ASSERT_NE(order.front(), blocker);
  ASSERT_NE(order.back(), blocker);

  EXPECT_EQ(remove("taro"), MNG_ERR_RMDIR);
  bool before = true;
  for (const std::string& name : order) {
    if (name == blocker) {
      before = false;
      EXPECT_TRUE(path_exists(dir + name + "/kept"));
      continue;
    }
    EXPECT_EQ(path_exists(dir + name), !before) << name << (before ? " before " : " after ") << blocker;
  }
}

TEST_F(UserDirRemove, RefusedCalls) {
  ASSERT_TRUE(make_dirs(root_ + "/users"));
  EXPECT_EQ(remove(nullptr, ""), MNG_ERR_PARAM);
  EXPECT_EQ(remove("taro", nullptr), MNG_ERR_PARAM);
  EXPECT_EQ(remove("", ""), MNG_ERR_FILE);
  EXPECT_EQ(remove(std::string(2000, '/').c_str(), ""), MNG_ERR_FILE);
  EXPECT_TRUE(path_exists(root_ + "/users"));
}

// A directory named through a link the user could have planted (at its
// own name, or on the way in a directory the user can write) is not
// emptied: the daemon would be removing someone else's files.
TEST_F(UserDirRemove, DirectoryReachedThroughAPlantedLinkIsLeftAlone) {
  ASSERT_TRUE(make_dirs(root_ + "/outside/taro"));
  ASSERT_TRUE(write_file(root_ + "/outside/taro/file", "x"));
  ASSERT_TRUE(make_dirs(root_ + "/home"));
  ASSERT_EQ(chmod((root_ + "/home").c_str(), 0777), 0);
  ASSERT_EQ(symlink((root_ + "/outside/taro").c_str(), (root_ + "/home/vimu").c_str()), 0);
  ASSERT_EQ(symlink((root_ + "/outside").c_str(), (root_ + "/home/up").c_str()), 0);

  // Left, and said so: it is there, though not reached.
  EXPECT_EQ(remove("taro", (root_ + "/home/vimu/").c_str()), MNG_ERR_RMDIR);
  EXPECT_EQ(remove("taro", (root_ + "/home/up/taro/").c_str()), MNG_ERR_RMDIR);
  EXPECT_EQ(read_file(root_ + "/outside/taro/file"), "x");
}

}  // namespace
