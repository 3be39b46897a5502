// A link the daemon just made is given to the user only while it is still
// that link: an entry swapped in between the link's making and the owner
// change (a hard link to a file or link of someone else's, a file moved in)
// keeps its owner.
//
// The window is reached by interposing symlinkat in this test binary only:
// once armed, the next symlinkat makes the link and then, before returning,
// puts the planted entry in its place.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "tests/support/files.h"
#include "tests/support/sandbox.h"
#include "tests/userdir/userdir_fixture.h"
#include "userdir/userdir.h"

namespace {

// The entry the next symlinkat swaps in, by hard link or by moving it;
// empty: none.
std::string swap_in;
bool swap_by_moving = false;
// The owner of the directory each symlinkat makes its link in, as it was
// then; -1 before any.
long dir_owner_at_link = -1;

}  // namespace

extern "C" int symlinkat(const char* contents, int dirfd, const char* name) noexcept {
  struct stat dir;
  if (fstat(dirfd, &dir) == 0) dir_owner_at_link = static_cast<long>(dir.st_uid);
  if (syscall(SYS_symlinkat, contents, dirfd, name) != 0) return -1;
  if (!swap_in.empty()) {
    const std::string planted = swap_in;
    swap_in.clear();
    const bool swapped = swap_by_moving ? renameat(AT_FDCWD, planted.c_str(), dirfd, name) == 0
                                        : unlinkat(dirfd, name, 0) == 0 &&
                                              linkat(AT_FDCWD, planted.c_str(), dirfd, name, 0) == 0;
    if (!swapped) {
      ADD_FAILURE() << "could not swap " << planted << " in for the new link";
    }
  }
  return 0;
}

namespace {

constexpr Owner TARO = {1234, 1235};
const std::string ROOT = "/var/opt/vimuzo";
const std::string DIR = ROOT + "/users/taro/";
const std::string OTHERS = ROOT + "/others/";

bool owned_by(const std::string& path, uid_t uid, gid_t gid) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && st.st_uid == uid && st.st_gid == gid;
}

// Owners can only be changed by the host's root; the tree lies on the
// sandbox's private /var/opt, where a hard link can reach it.
class LinkSwapTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (stopped()) return;
    if (!sandbox::real_root()) return sandbox::skip_or_fail("changing owners needs the host's root");
    ASSERT_TRUE(make_dirs(DIR, 0700));
    ASSERT_TRUE(make_dirs(OTHERS, 0700));
    ASSERT_TRUE(write_file(OTHERS + "file", "root's own\n", 0600));
    ASSERT_TRUE(write_file(OTHERS + "moved", "root's own\n", 0600));
    ASSERT_EQ(symlink("/etc/shadow", (OTHERS + "link").c_str()), 0);
    dir_.reset(open(DIR.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir_);
  }
  void TearDown() override {
    swap_in.clear();
    SandboxTest::TearDown();
  }

  UniqueFd dir_;
};

TEST_F(LinkSwapTest, TheNewLinkIsTheUsers) {
  ASSERT_EQ(symlink_owned_at("/opt/vimuzo/share/systemdic/main.dic", dir_.get(), "main.dic", &TARO), 1);
  EXPECT_TRUE(owned_by(DIR + "main.dic", TARO.uid, TARO.gid));
  // An entry of that name is never replaced.
  EXPECT_EQ(symlink_owned_at("elsewhere", dir_.get(), "main.dic", &TARO), 0);
}

TEST_F(LinkSwapTest, AnEntrySwappedInKeepsItsOwner) {
  const struct {
    const char* planted;
    bool moved;
  } cases[] = {{"file", false}, {"link", false}, {"moved", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.moved ? "moved in: " : "a hard link to: ") + c.planted);
    const std::string name = std::string("swapped-") + c.planted;
    swap_in = OTHERS + c.planted;
    swap_by_moving = c.moved;
    EXPECT_EQ(symlink_owned_at("/opt/vimuzo/share/systemdic/main.dic", dir_.get(), name.c_str(), &TARO), 1);
    EXPECT_TRUE(swap_in.empty()) << "the swap never happened";
    EXPECT_TRUE(owned_by(c.moved ? DIR + name : OTHERS + c.planted, 0, 0)) << "its owner was changed";
  }
  EXPECT_EQ(read_file(OTHERS + "file"), "root's own\n");
}

// A new user's directory is filled before it is given to the user, so
// nothing can be planted in it meanwhile: the links, made last, are made in
// a directory that is still root's.
TEST_F(LinkSwapTest, ANewDirectoryIsTheUsersOnlyOnceFilled) {
  SavedGlobals saved;
  SavedGlobals::point_at(ROOT + "/tree");
  ASSERT_TRUE(write_file(ROOT + "/tree/original/user.dic", "words"));
  ASSERT_EQ(symlink("/opt/vimuzo/share/systemdic/main.dic", (ROOT + "/tree/systemdic/main.dic").c_str()), 0);
  sandbox::set_accounts("root:x:0:0::/root:/bin/sh\nhanako:x:1234:1235::/:/bin/sh\n",
                        "root:x:0:\nhanako:x:1235:\n");
  dir_owner_at_link = -1;
  ASSERT_EQ(user_dir_create_new("hanako"), MNG_OK);
  EXPECT_EQ(dir_owner_at_link, 0) << "the directory was given away before it was filled";
  const std::string made = ROOT + "/tree/users/hanako/";
  for (const std::string& path : {made, made + "user.dic", made + "main.dic"}) {
    EXPECT_TRUE(owned_by(path, TARO.uid, TARO.gid)) << path;
  }
}

}  // namespace
