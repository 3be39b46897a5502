/*
 * Checks who owns what creation leaves behind, using real owner changes inside the sandbox. An
 * account listed there gives its own ids, and a name without one falls back to default_owner. The
 * tests then compare new directories, copies and links with that owner, and check that a
 * root-owned victim reached through planted links stays root's.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/sandbox.h"
#include "tests/userdir/userdir_fixture.h"

namespace {

constexpr uid_t TARO_UID = 1234;
constexpr gid_t TARO_GID = 1235;
// These ids differ from both taro's and root's, so a wrong choice of owner cannot pass unnoticed.
constexpr Owner NOBODY = {4321, 4322};

bool owned_by(const std::string& path, Owner owner) {
  struct stat st;
  // lstat looks at a link itself, so the owner of main.dic is the link's and not that of the
  // dictionary it leads to.
  return lstat(path.c_str(), &st) == 0 && st.st_uid == owner.uid && st.st_gid == owner.gid;
}

// Owners can only be changed by the host's root; the accounts are the
// sandbox's own, and the tree lies on its private /var/opt.
class UserDirOwner : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // A return inside the base SetUp ends only that function, so this one has to stop by itself
    // before it touches the tree.
    if (stopped()) return;
    if (!sandbox::real_root()) return sandbox::skip_or_fail("changing owners needs the host's root");
    sandbox::set_accounts("root:x:0:0::/:/bin/sh\ntaro:x:1234:1235::/:/bin/false\n",
                          "root:x:0:\ntaro:x:1235:\n");
    default_owner = NOBODY;
    SavedGlobals::point_at(ROOT);
    ASSERT_TRUE(write_file(std::string(original_dir) + "vimuzo.aen", "[settings]\n"));
    ASSERT_TRUE(write_file(std::string(systemdic_dir) + "main.dic", "main"));
    ASSERT_TRUE(victim_.make(std::string(ROOT) + "/outside"));
  }

  static constexpr char ROOT[] = "/var/opt/vimuzo";
  const Owner taro_ = {TARO_UID, TARO_GID};
  SavedGlobals saved_;
  Victim victim_;
};

TEST_F(UserDirOwner, AccountOrDefaultOwner) {
  struct Case {
    const char* name;
    // An empty or null name is treated like one without an account and gives the default owner.
    Owner owner;
  } cases[] = {{"taro", taro_}, {"hanako", NOBODY}, {"", NOBODY}, {nullptr, NOBODY}};
  for (const Case& c : cases) {
    Owner owner = user_owner(c.name);
    EXPECT_EQ(owner.uid, c.owner.uid) << (c.name ? c.name : "null");
    EXPECT_EQ(owner.gid, c.owner.gid) << (c.name ? c.name : "null");
  }
}

TEST_F(UserDirOwner, EverythingCreatedBelongsToTheUser) {
  const struct {
    const char* name;
    Owner owner;
  } users[] = {{"taro", taro_}, {"hanako", NOBODY}};
  for (const auto& user : users) {
    ASSERT_EQ(user_dir_create(user.name, ""), MNG_OK) << user.name;
    const std::string dir = std::string(users_dir) + user.name + "/";
    // The empty entry stands for the directory itself, checked along with one copy and one link.
    for (const char* entry : {"", "vimuzo.aen", "main.dic"}) {
      EXPECT_TRUE(owned_by(dir + entry, user.owner)) << user.name << " " << entry;
    }
    EXPECT_EQ(path_mode(dir + "vimuzo.aen"), 0600);
  }
  EXPECT_TRUE(owned_by(victim_.path, {0, 0}));
}

TEST_F(UserDirOwner, CopyOwnedGivesTheNewFileOnly) {
  const std::string dir = std::string(users_dir) + "taro/";
  ASSERT_TRUE(make_dirs(dir));
  const std::string target = dir + "user.dic", source = std::string(original_dir) + "vimuzo.aen";
  // The target starts as a second name for the victim's file. Changing owner or mode in place
  // would change the victim too, so the copy has to end up as a separate file under that name.
  ASSERT_EQ(link(victim_.path.c_str(), target.c_str()), 0);
  EXPECT_EQ(copy_file_owned(target.c_str(), 0600, source.c_str(), &taro_), 1);
  EXPECT_TRUE(owned_by(target, taro_));
  EXPECT_EQ(path_mode(target), 0600);
  EXPECT_TRUE(owned_by(victim_.path, {0, 0}));
  victim_.expect_untouched();
}

// Links the user planted before a second creation: the files they lead to
// keep their owner and mode, and the planted entries are not given away.
TEST_F(UserDirOwner, PlantedLinksGiveNothingAway) {
  const std::string dir = std::string(users_dir) + "taro/";
  ASSERT_TRUE(make_dirs(dir));
  ASSERT_EQ(link(victim_.path.c_str(), (dir + "vimuzo.aen").c_str()), 0);
  ASSERT_EQ(symlink(victim_.path.c_str(), (dir + "main.dic").c_str()), 0);
  ASSERT_EQ(user_dir_create("taro", ""), MNG_OK);
  EXPECT_TRUE(owned_by(victim_.path, {0, 0}));
  victim_.expect_untouched();
  // The test runs as root, so the link it planted is root's. Creation leaves an existing entry of
  // that name alone, owner included.
  EXPECT_TRUE(owned_by(dir + "main.dic", {0, 0})) << "a link it did not make was given away";
  // The planted hard link, by contrast, was replaced by a new copy, and that copy is taro's.
  EXPECT_TRUE(owned_by(dir + "vimuzo.aen", taro_));
}

}  // namespace
