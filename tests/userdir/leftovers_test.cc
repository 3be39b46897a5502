// Temporary files a killed copy or relocation left in a user directory are
// removed by the next add or prepare of that user: regular files named as
// the daemon names its own, and nothing else.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/userdir/userdir_fixture.h"
#include "userdir/relocate.h"

namespace {

const std::string LEFT_BY_COPY = ".vimu-tmp.4242.7.0123456789abcdef";

class LeftoversTest : public UserDirTest {
 protected:
  void SetUp() override {
    UserDirTest::SetUp();
    ASSERT_TRUE(write_file(original("vimuzo.aen"), "[settings]\n"));
    ASSERT_TRUE(write_file(original("user.dic"), "words"));
    ASSERT_TRUE(victim_.make(root_ + "/outside"));
  }

  // Leftovers of the daemon's own, and entries that only look like them.
  void plant(const std::string& dir) {
    ASSERT_TRUE(make_dirs(dir, 0700));
    ASSERT_TRUE(write_file(dir + LEFT_BY_COPY, "half a copy"));
    ASSERT_TRUE(write_file(dir + ".vimu-tmp.1.2.fedcba9876543210", ""));
    ASSERT_EQ(symlink(victim_.path.c_str(), (dir + ".vimu-tmp.5.6.0000000000000000").c_str()), 0);
    ASSERT_EQ(mkfifo((dir + ".vimu-tmp.7.8.1111111111111111").c_str(), 0600), 0);
    ASSERT_TRUE(make_dirs(dir + ".vimu-tmp.9.9.2222222222222222"));
    ASSERT_TRUE(write_file(dir + ".vimu-tmp.mine", "the user's"));
    ASSERT_TRUE(write_file(dir + ".vimu-tmp.1.2.0123456789ABCDEF", "the user's"));
    ASSERT_TRUE(write_file(dir + ".vimu-tmp.1.2.0123456789abcdef.keep", "the user's"));
  }

  void expect_only_lookalikes_left(const std::string& dir) {
    EXPECT_FALSE(path_exists(dir + LEFT_BY_COPY));
    EXPECT_FALSE(path_exists(dir + ".vimu-tmp.1.2.fedcba9876543210"));
    for (const char* kept : {".vimu-tmp.5.6.0000000000000000", ".vimu-tmp.7.8.1111111111111111",
                             ".vimu-tmp.9.9.2222222222222222", ".vimu-tmp.mine",
                             ".vimu-tmp.1.2.0123456789ABCDEF", ".vimu-tmp.1.2.0123456789abcdef.keep"}) {
      EXPECT_TRUE(path_exists(dir + kept)) << kept;
    }
    victim_.expect_untouched();
  }

  Victim victim_;
};

TEST_F(LeftoversTest, AnAddRemovesThem) {
  const std::string dir = user_dir("taro");
  plant(dir);
  ASSERT_EQ(create("taro"), MNG_OK);
  expect_only_lookalikes_left(dir);
  EXPECT_EQ(read_file(dir + "user.dic"), "words");
}

TEST_F(LeftoversTest, APrepareRemovesThem) {
  const std::string dir = user_dir("hanako");
  plant(dir);
  ASSERT_EQ(settings_relocate("hanako", dir.c_str()), MNG_OK);
  expect_only_lookalikes_left(dir);
  EXPECT_EQ(read_file(dir + "vimuzo.aen"), "[settings]\n");
}

}  // namespace
