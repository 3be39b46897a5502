/*
 * Sets keys in settings files and compares the whole file afterwards, so that lines the set should
 * not touch are checked along with the new one. Further tests check mode, owner and umask, and
 * that a set which is refused or cannot write returns 0 and leaves the old contents and no stray
 * file. Limits and identities that cannot be taken back are applied in a forked child.
 */
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/settings/ini_fixture.h"
#include "tests/support/sandbox.h"
#include "vimu/ini.h"

namespace {

struct SetCase {
  const char* name;
  std::optional<std::string> before;  // nullopt: no file
  const char* section;
  const char* key;
  std::string after;
};

TEST_F(IniFileTest, SetRewritesByCase) {
  const std::string long_value(3000, 'v');
  // This is exactly one read piece of 2046 bytes, so the "x=1" put after it in the last case
  // starts a new piece and counts as a key line. The set ends the long line there with a line feed
  // and replaces the rest of it.
  const std::string long_piece = "w=" + std::string(2044, 'v');
  // A new key goes to the end of its section, after blank lines. With [a] present twice it goes
  // into the first, since reads look no further than that one.
  const SetCase cases[] = {
      {"key present", "[a]\nx=1\ny=2\n", "a", "x", "[a]\nx=9\ny=2\n"},
      {"insert before next header after short lines", "[a]\nx=1\n\n[b]\n", "a", "z",
       "[a]\nx=1\n\nz=9\n[b]\n"},
      {"section runs to the end", "[a]\nx=1\n", "a", "z", "[a]\nx=1\nz=9\n"},
      {"section absent", "[a]\nx=1\n\n[b]\n", "c", "z", "[a]\nx=1\n\n[b]\n[c]\nz=9\n"},
      {"file missing", std::nullopt, "a", "x", "[a]\nx=9\n"},
      {"file empty", "", "a", "x", "[a]\nx=9\n"},
      {"section twice, key in the second", "[a]\ny=1\n[a]\nx=1\n", "a", "x",
       "[a]\ny=1\nx=9\n[a]\nx=1\n"},
      {"append after a last line without LF", "[a]\nx=1", "a", "z", "[a]\nx=1\nz=9\n"},
      {"header after a last line without LF", "[a]\ny=1", "c", "z", "[a]\ny=1\n[c]\nz=9\n"},
      {"key line last without LF", "[a]\nx=1", "a", "x", "[a]\nx=9\n"},
      {"CR header does not end the section", "[a]\r\nx=1\r\n[b]\r\n", "a", "z",
       "[a]\r\nx=1\r\n[b]\r\nz=9\n"},
      {"long key line goes whole", "[a]\nx=" + long_value + "\ny=2\n", "a", "x",
       "[a]\nx=9\ny=2\n"},
      {"a last line of two bytes stays behind the new one", "[a]\nx=", "a", "x",
       "[a]\nx=9\nx="},
      {"a short header last stays behind the new section", "[a]\ny=1\n[]", "", "k",
       "[a]\ny=1\n[]\nk=9\n[]"},
      {"key in a later piece of a long line", "[a]\n" + long_piece + "x=1" + long_value + "\ny=2\n",
       "a", "x", "[a]\n" + long_piece + "\nx=9\ny=2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file of the row before has to go, or the row without a file would start with one.
    unlink(path_.c_str());
    if (c.before) put(*c.before);
    EXPECT_EQ(ini_set_string(c.section, c.key, "9", path_.c_str()), 1);
    EXPECT_EQ(read_file(path_), c.after);
    EXPECT_EQ(ini_get_int(c.section, c.key, 0, path_.c_str()), 9);
    EXPECT_EQ(list_dir(dir_), "vimuzo.aen");  // no temporary file left
  }
}

TEST_F(IniFileTest, SetKeepsModeAndOwner) {
  put("[a]\nx=1\n");
  for (mode_t mode : {0600, 0640, 0604}) {
    ASSERT_EQ(chmod(path_.c_str(), mode), 0);
    ASSERT_EQ(ini_set_string("a", "x", "2", path_.c_str()), 1);
    EXPECT_EQ(path_mode(path_), static_cast<int>(mode));
  }
  // Only root can give a file to another user, so the rest is left to root; the mode checks above
  // have run by then.
  if (geteuid() != 0) return sandbox::skip_or_fail("the owner check needs root");
  ASSERT_EQ(chown(path_.c_str(), 65534, 65534), 0);
  ASSERT_EQ(ini_set_string("a", "x", "3", path_.c_str()), 1);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  // The loop ended with mode 0604. The mask 07777 strips the file type from st_mode and keeps the
  // permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0604u);
}

TEST_F(IniFileTest, SetCreatesWithTheMaskAndKeepsIt) {
  mode_t saved = umask(027);
  EXPECT_EQ(ini_set_string("a", "x", "1", path_.c_str()), 1);
  // The mask can be read only by setting it, so this one call both restores the old mask and tells
  // what the set left in place. A mask of 027 takes group write and all rights of others, hence
  // 0640.
  mode_t during = umask(saved);
  EXPECT_EQ(during, 027u);
  EXPECT_EQ(path_mode(path_), 0640);
}

// Something planted at the settings path stays as it was, and nothing it
// points at is written.
TEST_F(IniFileTest, SetRefusesWhatIsNotARegularFile) {
  const std::string victim = dir_ + "/victim";
  const std::string nowhere = dir_ + "/nowhere";
  const struct {
    const char* name;
    std::function<bool()> plant;
  } cases[] = {
      {"symlink to a file", [&] { return symlink(victim.c_str(), path_.c_str()) == 0; }},
      {"dangling symlink", [&] { return symlink(nowhere.c_str(), path_.c_str()) == 0; }},
      {"FIFO", [&] { return mkfifo(path_.c_str(), 0644) == 0; }},
      {"directory", [&] { return mkdir(path_.c_str(), 0755) == 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row before may have left a directory, which unlink would not remove.
    remove_tree(path_);
    ASSERT_TRUE(write_file(victim, "[a]\nx=1\n", 0644));
    ASSERT_TRUE(c.plant());
    struct stat before;
    // lstat looks at the link itself; stat would fail on the dangling one. An unchanged inode
    // number afterwards shows that the planted object was not replaced.
    ASSERT_EQ(lstat(path_.c_str(), &before), 0);
    alarm(10);
    EXPECT_EQ(ini_set_string("a", "x", "9", path_.c_str()), 0);
    alarm(0);
    struct stat after;
    ASSERT_EQ(lstat(path_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(read_file(victim), "[a]\nx=1\n");
    EXPECT_FALSE(path_exists(nowhere));
    EXPECT_EQ(list_dir(dir_), "victim vimuzo.aen");
  }
}

// Runs fn in a child process and gives its exit status, so that limits and
// identities it takes on do not leak into the test process.
int in_child(const std::function<int()>& fn) {
  pid_t pid = fork();
  // _exit skips the exit handlers and buffered output that the child has copied from the test
  // program.
  if (pid == 0) _exit(fn());
  int status = 0;
  // A failed fork or a child ended by a signal gives -1, which no exit status can equal.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(IniFileTest, SetThatCannotWriteLeavesTheFile) {
  const std::string old = "[a]\nx=1\n" + std::string(200, '#') + "\n";
  put(old);
  // A file size limit fails the writes as a full disk would.
  int result = in_child([&] {
    // Unless ignored, SIGXFSZ would kill the child at the limit; ignored, it lets the write fail
    // with an error. The text has 209 bytes, well over the limit of 100.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {100, 100};
    // 99 keeps a failed preparation apart from the 0 and 1 that the set returns.
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 99;
    return ini_set_string("a", "x", "2", path_.c_str());
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(read_file(path_), old);
  EXPECT_EQ(list_dir(dir_), "vimuzo.aen");

  // A directory the caller cannot write to; root takes the identity of
  // "nobody" for it, since root may write anywhere.
  const std::string locked = dir_ + "/locked";
  ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
  ASSERT_TRUE(write_file(locked + "/vimuzo.aen", old, 0666));
  // The file itself stays writable for all, so the refusal can come only from the directory.
  // Opening dir_ below lets the other identity get as far as locked.
  ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  result = in_child([&] {
    // The group has to change first, because after setuid the process no longer has the right to
    // do it.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 99;
    return ini_set_string("a", "x", "2", (locked + "/vimuzo.aen").c_str());
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(read_file(locked + "/vimuzo.aen"), old);
  EXPECT_EQ(list_dir(locked), "vimuzo.aen");
  // Write permission is needed again so that TearDown can delete what is inside.
  chmod(locked.c_str(), 0755);
}

}  // namespace
