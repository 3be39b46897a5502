// The link-trust rule of the safe file access: a symbolic link in a path is
// followed only inside a directory owned by root or this process and
// writable by neither group nor others; final components are followed only
// on request; nothing but a regular file is opened for reading.
#include "base/safe_fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/sandbox.h"

namespace {

// Builds a small temporary tree for each test: a directory holder whose entry link points at its
// sibling outside. The two link tests change only the mode or owner of holder and ask
// link_followed whether a path still passes through it. The read test adds a link and a FIFO
// beside them. The replacement tests use root_ itself as the target directory, through a
// descriptor from open_dir_trusted, and judge the outcome by its listing, contents and modes.
class SafeFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_temp_dir();
    ASSERT_TRUE(make_dirs(root_ + "/outside"));
    ASSERT_TRUE(write_file(root_ + "/outside/file", "outside"));
    ASSERT_TRUE(make_dirs(root_ + "/holder"));
    // The target is read relative to the directory holding the link, so ../outside leads from
    // holder to root_/outside.
    ASSERT_EQ(symlink("../outside", (root_ + "/holder/link").c_str()), 0);
  }
  void TearDown() override { remove_tree(root_); }

  // True when a path through holder/link reaches the outside directory.
  bool link_followed() {
    const std::string through = root_ + "/holder/link/file";
    const char* name = nullptr;
    UniqueFd parent = open_parent_dir(through.c_str(), &name);
    // Here the link is the last component, while in the other two calls it lies in the middle of
    // the path.
    UniqueFd dir = open_dir_trusted((root_ + "/holder/link").c_str());
    UniqueFd file = open_regular_read_trusted(through.c_str());
    // All three functions must agree, so that the one result returned can stand for them.
    EXPECT_EQ(static_cast<bool>(parent), static_cast<bool>(dir));
    EXPECT_EQ(static_cast<bool>(parent), static_cast<bool>(file));
    if (parent) {
      EXPECT_STREQ(name, "file");
    }
    return static_cast<bool>(parent);
  }

  std::string root_;
};

TEST_F(SafeFsTest, LinkFollowedOnlyInADirectoryNobodyElseCanWrite) {
  // 0775 and 0730 let the group write and 0757 lets others; 01777 shows that the sticky bit does
  // not make up for that. 0555 shows that the owner needs no write permission.
  struct Case {
    mode_t mode;
    bool followed;
  } cases[] = {
      {0755, true}, {0700, true}, {0555, true},
      {0775, false}, {0757, false}, {0777, false}, {01777, false}, {0730, false},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(chmod((root_ + "/holder").c_str(), c.mode), 0);
    EXPECT_EQ(link_followed(), c.followed) << std::oct << c.mode;
  }
}

TEST_F(SafeFsTest, LinkNotFollowedInADirectoryOfAnotherOwner) {
  if (geteuid() != 0) return sandbox::skip_or_fail("giving the directory to another owner needs root");
  // With 0755 the mode passes, so the refusal below can come only from the owner.
  ASSERT_EQ(chmod((root_ + "/holder").c_str(), 0755), 0);
  ASSERT_EQ(chown((root_ + "/holder").c_str(), 4321, 4321), 0);
  EXPECT_FALSE(link_followed()) << "an ordinary user's 0755 directory may hold a planted link";
  // Only the user goes back to root. The group stays 4321, which does no harm while the group
  // cannot write.
  ASSERT_EQ(chown((root_ + "/holder").c_str(), 0, 4321), 0);
  EXPECT_TRUE(link_followed()) << "root's own directory";
}

TEST_F(SafeFsTest, ReadsOpenOnlyRegularFilesAndFollowTheLastLinkOnRequest) {
  ASSERT_EQ(symlink("outside/file", (root_ + "/to-file").c_str()), 0);
  // A plain open of a FIFO for reading waits for a writer, and none comes here, so a blocking open
  // would hang the test.
  ASSERT_EQ(mkfifo((root_ + "/fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    bool follow;
    bool opened;
    int error;  // errno when not opened
  } cases[] = {
      {root_ + "/outside/file", false, true, 0},
      {root_ + "/to-file", true, true, 0},
      {root_ + "/to-file", false, false, ELOOP},
      {root_ + "/fifo", false, false, NOT_REGULAR_FILE},  // and does not block
      {root_ + "/outside", false, false, NOT_REGULAR_FILE},
      {root_ + "/missing", true, false, ENOENT},
  };
  for (const Case& c : cases) {
    // Cleared so that an error left by an earlier case cannot pass for this one's.
    errno = 0;
    UniqueFd fd = open_regular_read(c.path.c_str(), c.follow);
    EXPECT_EQ(static_cast<bool>(fd), c.opened) << c.path << " follow " << c.follow;
    if (!c.follow) {
      EXPECT_EQ(static_cast<bool>(open_regular_read_trusted(c.path.c_str())), c.opened) << c.path;
    }
    if (!c.opened) {
      EXPECT_EQ(errno, c.error) << c.path;
    }
  }
}

TEST_F(SafeFsTest, ReplacementTakesTheNameOnlyWhenCommitted) {
  UniqueFd dir = open_dir_trusted(root_.c_str());
  ASSERT_TRUE(dir);
  ASSERT_TRUE(write_file(root_ + "/target", "old"));
  {
    // Leaves its scope without a commit, so the destructor has to drop the temporary file and
    // target keeps "old".
    ReplacementFile abandoned;
    ASSERT_TRUE(abandoned.open(dir.get(), "target", 0600));
    ASSERT_EQ(write(abandoned.fd(), "lost", 4), 4);
  }
  EXPECT_EQ(read_file(root_ + "/target"), "old");
  ReplacementFile file;
  ASSERT_TRUE(file.open(dir.get(), "target", 0640));
  ASSERT_EQ(write(file.fd(), "new", 3), 3);
  ASSERT_TRUE(file.commit());
  EXPECT_EQ(read_file(root_ + "/target"), "new");
  EXPECT_EQ(path_mode(root_ + "/target"), 0640);

  // commit_new refuses a name already taken and reports that through existed, where commit above
  // replaced the file.
  ReplacementFile kept;
  bool existed = false;
  ASSERT_TRUE(kept.open(dir.get(), "target", 0600));
  EXPECT_FALSE(kept.commit_new(&existed));
  EXPECT_TRUE(existed);
  EXPECT_EQ(read_file(root_ + "/target"), "new");
  // file and kept are still in scope here, so the refused commit_new must itself have removed its
  // temporary file, without waiting for the destructor.
  EXPECT_EQ(list_dir(root_), "holder outside target") << "temporary files left behind";
}

TEST_F(SafeFsTest, ReplacementIsNeverSetId) {
  UniqueFd dir = open_dir_trusted(root_.c_str());
  ASSERT_TRUE(dir);
  for (mode_t asked : {mode_t{04755}, mode_t{02755}, mode_t{06644}, mode_t{01755}}) {
    ReplacementFile file;
    ASSERT_TRUE(file.open(dir.get(), "target", asked));
    ASSERT_TRUE(file.commit(Durability::NONE));
    // The mask drops the set-user-ID and set-group-ID bits and keeps the sticky bit: 04755 gives
    // 0755, 06644 gives 0644, and 01755 stays as it is.
    EXPECT_EQ(path_mode(root_ + "/target"), asked & 01777) << std::oct << asked;
  }
}

// Leftover temporaries are removed by name, so a user's file that only
// begins or ends like one must not match.
TEST_F(SafeFsTest, TemporaryNamesAreOnlyThoseItGives) {
  UniqueFd dir = open_dir_trusted(root_.c_str());
  ASSERT_TRUE(dir);
  ReplacementFile file;
  ASSERT_TRUE(file.open(dir.get(), "target", 0600));
  // No target exists in this test, so while file is open the only name besides holder and outside
  // is its temporary one.
  std::istringstream names(list_dir(root_));
  std::string given;
  for (std::string name; names >> name;) {
    if (name != "holder" && name != "outside") given = name;
  }
  EXPECT_TRUE(ReplacementFile::is_temp_name(given.c_str())) << given;
  file.abandon();

  // A temporary name is the prefix, two decimal numbers and exactly 16 lowercase hexadecimal
  // digits, parted by dots, with nothing after them. The refused names include ones with 15 and 17
  // digits, capitals, a "g" and an empty or absent number.
  const struct {
    const char* name;
    bool temp;
  } cases[] = {
      {".vimu-tmp.1.2.0123456789abcdef", true},
      {".vimu-tmp.4242.77.fedcba9876543210", true},
      {".vimu-tmp.1.2.0123456789abcdef.keep", false},
      {".vimu-tmp.1.2.0123456789abcdefa", false},
      {".vimu-tmp.1.2.0123456789abcde", false},
      {".vimu-tmp.1.2.0123456789ABCDEF", false},
      {".vimu-tmp.1.2.0123456789abcdeg", false},
      {".vimu-tmp..2.0123456789abcdef", false},
      {".vimu-tmp.1..0123456789abcdef", false},
      {".vimu-tmp.1.0123456789abcdef", false},
      {".vimu-tmp.x.2.0123456789abcdef", false},
      {".vimu-tmp.", false},
      {"vimu-tmp.1.2.0123456789abcdef", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplacementFile::is_temp_name(c.name), c.temp) << c.name;
}

}  // namespace
