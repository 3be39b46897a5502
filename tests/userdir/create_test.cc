/*
 * These tests run user directory creation on a small tree under root_ and compare the result codes
 * with what is then on disk. They expect creation to make or reuse the user's directory, copy the
 * originals into it, and only then link the system dictionaries. A failure at one step shows up as
 * a later step that left no entries. The last test calls user_dir_create_new in a forked child
 * whose syncs fail, and the parent judges the tree both processes share.
 */
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include <string>

#include <gtest/gtest.h>

#include "tests/userdir/userdir_fixture.h"

namespace {

// Each test begins with three originals, one of them a dot file, and one system dictionary. The
// listings expected below follow from these four names.
class UserDirCreate : public UserDirTest {
 protected:
  void SetUp() override {
    UserDirTest::SetUp();
    ASSERT_TRUE(write_file(original("vimuzo.aen"), "[settings]\n"));
    ASSERT_TRUE(write_file(original("user.dic"), "words"));
    ASSERT_TRUE(write_file(original(".hidden"), "dot"));
    ASSERT_TRUE(write_file(systemdic("main.dic"), "main"));
  }
};

TEST_F(UserDirCreate, FillsTheDefaultDirectory) {
  EXPECT_EQ(create("taro"), MNG_OK);
  const std::string dir = user_dir("taro");
  EXPECT_EQ(path_mode(dir), 0700);
  EXPECT_EQ(list_dir(dir), ".hidden main.dic user.dic vimuzo.aen");
  for (const char* name : {"vimuzo.aen", "user.dic", ".hidden"}) {
    EXPECT_EQ(read_file(dir + name), read_file(original(name))) << name;
    EXPECT_EQ(path_mode(dir + name), 0600) << name;
  }
  EXPECT_EQ(link_contents(dir + "main.dic"), systemdic("main.dic"));
}

TEST_F(UserDirCreate, LinksOnlyNamesEndingInASuffix) {
  // The suffix must match exactly and in lower case, but nothing need stand before it: ".dic" is
  // linked, while "MAIN.DIC", "dic" and "a.dict" are not.
  struct Case {
    const char* name;
    bool linked;
  } cases[] = {
      {"main.dic", true}, {".dic", true},     {"s.sty", true},  {"x.aen", true},
      {"x.bin", true},    {"x.dar", true},    {"x.dxp", true},  {"x.dkd", true},
      {"MAIN.DIC", false}, {"dic", false},    {"a.dict", false}, {"x.txt", false},
  };
  for (const Case& c : cases) ASSERT_TRUE(write_file(systemdic(c.name), c.name));
  EXPECT_EQ(create("taro"), MNG_OK);
  for (const Case& c : cases) {
    // Where no link is expected, link_contents must give the empty string.
    const std::string expected = c.linked ? systemdic(c.name) : "";
    EXPECT_EQ(link_contents(user_dir("taro") + c.name), expected) << c.name;
  }
}

TEST_F(UserDirCreate, EncodedNamesStayInsideTheUsersDirectory) {
  // Taken literally, ".." would lead out of users to root_ itself, and "a/b" to a directory below
  // another user's. Encoded, each is a single entry of users.
  EXPECT_EQ(create(".."), MNG_OK);
  EXPECT_EQ(create("a/b"), MNG_OK);
  EXPECT_EQ(list_dir(root_ + "/users"), "%2e%2e a%2fb");
  EXPECT_TRUE(is_regular(user_dir("a%2fb") + "vimuzo.aen"));
}

TEST_F(UserDirCreate, ReusesAnExistingDirectory) {
  const std::string dir = user_dir("taro");
  ASSERT_TRUE(make_dirs(dir));
  // The old text is longer than "[settings]\n", so a copy that wrote over it without truncating
  // would leave a tail behind.
  ASSERT_TRUE(write_file(dir + "vimuzo.aen", "the user's old settings, longer than the new"));
  ASSERT_TRUE(write_file(dir + "notes", "mine"));
  // A regular file already stands where the link would go. Originals replace entries of their
  // name, but a dictionary link gives way to what is there.
  ASSERT_TRUE(write_file(dir + "main.dic", "own dictionary"));
  EXPECT_EQ(create("taro"), MNG_OK);
  EXPECT_EQ(read_file(dir + "vimuzo.aen"), "[settings]\n");
  EXPECT_EQ(read_file(dir + "notes"), "mine");
  EXPECT_TRUE(is_regular(dir + "main.dic"));
  EXPECT_EQ(read_file(dir + "main.dic"), "own dictionary");
}

TEST_F(UserDirCreate, WithoutSystemDictionariesCopiesAlone) {
  remove_tree(root_ + "/systemdic");
  EXPECT_EQ(create("taro"), MNG_OK);
  EXPECT_EQ(list_dir(user_dir("taro")), ".hidden user.dic vimuzo.aen");
}

TEST_F(UserDirCreate, AnOriginalThatIsNoRegularFileFailsTheCopy) {
  HangGuard guard;
  ASSERT_TRUE(make_dirs(original("subdir")));
  EXPECT_EQ(create("taro"), MNG_ERR_DIR);
  EXPECT_FALSE(path_exists(user_dir("taro") + "main.dic")) << "links made after a failed copy";

  // The directory has to go first, so that the second failure can come only from the pipe.
  remove_tree(original("subdir"));
  // Opening a FIFO for reading blocks until a writer opens it, so a copy that simply opened each
  // original would hang here instead of failing.
  ASSERT_EQ(mkfifo(original("pipe").c_str(), 0600), 0);
  EXPECT_EQ(create("hanako"), MNG_ERR_DIR);
}

TEST_F(UserDirCreate, RefusedCallsCreateNothing) {
  // Each slash is encoded as three bytes, so 2000 of them need 6000, more than a path buffer of
  // 4096 holds, though the raw name would fit.
  struct Case {
    const char* what;
    std::string name;
    const char* dir;
    ResultCode result;
  } cases[] = {
      {"empty name", "", "", MNG_ERR_FILE},
      {"name too long for a path", std::string(2000, '/'), "", MNG_ERR_FILE},
      {"given directory missing", "taro", "missing/", MNG_ERR_DIR},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(create(c.name.c_str(), c.dir), c.result) << c.what;
    // The listing also shows that no users directory was made on the way to the refusal.
    EXPECT_EQ(list_dir(root_), "original systemdic") << c.what;
  }
  // Null differs from empty: a null name or directory is a parameter error, while an empty
  // directory selects the default one.
  EXPECT_EQ(create(nullptr, ""), MNG_ERR_PARAM);
  EXPECT_EQ(create("taro", nullptr), MNG_ERR_PARAM);
  EXPECT_EQ(list_dir(root_), "original systemdic");
}

TEST_F(UserDirCreate, MissingOriginalsKeepTheNewDirectory) {
  remove_tree(root_ + "/original");
  // Missing originals give MNG_ERR_FILE, not the MNG_ERR_DIR of an original that cannot be copied.
  // The system dictionary still exists here but is not linked.
  EXPECT_EQ(create("taro"), MNG_ERR_FILE);
  EXPECT_EQ(list_dir(user_dir("taro")), "");
}

TEST_F(UserDirCreate, GivenDirectoryIsFilledAsItIs) {
  // Mode 0750 differs from the 0700 of a directory that creation makes itself, so a mode reset on
  // a given directory would show.
  ASSERT_TRUE(make_dirs(root_ + "/elsewhere", 0750));
  EXPECT_EQ(create("taro", "elsewhere/"), MNG_OK);
  EXPECT_EQ(path_mode(root_ + "/elsewhere"), 0750);
  EXPECT_EQ(list_dir(root_ + "/elsewhere"), ".hidden main.dic user.dic vimuzo.aen");
  EXPECT_FALSE(path_exists(root_ + "/users"));
}

// The user owns the directory and may have planted links in it before a
// second creation: none of them may be followed.
TEST_F(UserDirCreate, PlantedLinksAreNotFollowed) {
  Victim settings_victim, dictionary_victim;
  ASSERT_TRUE(settings_victim.make(root_ + "/outside/a"));
  ASSERT_TRUE(dictionary_victim.make(root_ + "/outside/b"));
  const std::string dir = user_dir("taro");
  ASSERT_TRUE(make_dirs(dir));
  ASSERT_EQ(symlink(settings_victim.path.c_str(), (dir + "vimuzo.aen").c_str()), 0);
  // A hard link looks like any regular file, so a check for symbolic links alone would miss it,
  // and writing in place would change the victim.
  ASSERT_EQ(link(settings_victim.path.c_str(), (dir + "user.dic").c_str()), 0);
  ASSERT_EQ(symlink(dictionary_victim.path.c_str(), (dir + "main.dic").c_str()), 0);

  EXPECT_EQ(create("taro"), MNG_OK);
  settings_victim.expect_untouched();
  dictionary_victim.expect_untouched();
  EXPECT_TRUE(is_regular(dir + "vimuzo.aen"));
  EXPECT_EQ(read_file(dir + "user.dic"), "words");
  EXPECT_EQ(link_contents(dir + "main.dic"), dictionary_victim.path) << "planted link re-made";
}

TEST_F(UserDirCreate, GivenDirectoryThatIsALinkIsRefused) {
  ASSERT_TRUE(make_dirs(root_ + "/outside"));
  ASSERT_EQ(symlink("outside", (root_ + "/planted").c_str()), 0);
  EXPECT_EQ(create("taro", (root_ + "/planted/").c_str()), MNG_ERR_DIR);
  EXPECT_EQ(list_dir(root_ + "/outside"), "");
}

// From here on every sync of a file or a file system fails in this process
// with EIO, as on a disk that lost the writes.
bool fail_syncs() {
  // Jump offsets count from the next instruction: fsync at index 1 skips 3 and lands on index 5,
  // the EIO return. Another system call added to the list needs the offsets before it raised by
  // one.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fsync, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fdatasync, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_syncfs, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // The no-new-privileges flag comes first, because without it the kernel lets only a privileged
  // process install a filter.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// A new directory that did not reach the disk is no user's directory: the
// call fails and takes it back, so that a later add starts afresh.
TEST_F(UserDirCreate, ANewDirectoryThatCannotBeSyncedIsTakenBack) {
  HangGuard guard;
  // A seccomp filter cannot be removed again, so it is installed in a child and the parent's syncs
  // keep working for the second creation.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // _exit ends the child without running the exit handlers and buffers inherited from the test
    // runner. Status 125 keeps a filter that could not be installed apart from status 1, a wrong
    // result.
    if (!fail_syncs()) _exit(125);
    _exit(user_dir_create_new("taro") == MNG_ERR_DIR ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 125) << "no system-call filter could be installed";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a failed sync was reported as a made directory";
  EXPECT_FALSE(path_exists(user_dir("taro")));

  EXPECT_EQ(user_dir_create_new("taro"), MNG_OK);
  EXPECT_EQ(list_dir(user_dir("taro")), ".hidden main.dic user.dic vimuzo.aen");
}

}  // namespace
