/*
 * Checks that copy_file either returns 1 with a complete regular file of the requested mode at the
 * target, or returns 0 and leaves nothing there. Each test builds its sources and targets under
 * the fixture's root_, then compares content, mode and directory listings. The later tests put
 * links and FIFOs at or on the way to the target, and check that the files these lead to stay as
 * they were.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/userdir/userdir_fixture.h"

namespace {

using CopyFile = UserDirTest;

// Byte i is i * 7 + i / 251, cut to eight bits. The first term alone repeats every 256 bytes, so
// blocks copied twice or in the wrong order could compare equal; the second shifts each repeat:
// byte 0 is 0, byte 256 is 1793, stored as 1.
std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  return bytes;
}

TEST_F(CopyFile, CopiesWholeFilesAroundTheBufferSize) {
  // An empty file, both sides of a full buffer, and an exact multiple, where the data ends just as
  // a buffer does.
  const size_t sizes[] = {0, 1, COPY_BUFFER_SIZE - 1, COPY_BUFFER_SIZE, COPY_BUFFER_SIZE + 1,
                          3 * COPY_BUFFER_SIZE};
  // Kept apart from the source, so that the listing shows only what the copy left.
  const std::string dir = root_ + "/to";
  ASSERT_TRUE(make_dirs(dir));
  for (size_t size : sizes) {
    const std::string source = root_ + "/source", target = dir + "/target";
    ASSERT_TRUE(write_file(source, pattern(size)));
    EXPECT_EQ(copy_file(target.c_str(), 0640, source.c_str()), 1) << size;
    EXPECT_EQ(read_file(target), pattern(size)) << size;
    EXPECT_EQ(path_mode(target), 0640) << size;
    EXPECT_EQ(list_dir(dir), "target") << "temporary file left behind";
    // Each size starts without a target; replacing one is tested on its own.
    unlink(target.c_str());
  }
}

TEST_F(CopyFile, ReplacesAnExistingTargetWhole) {
  const std::string source = root_ + "/source", target = root_ + "/target";
  ASSERT_TRUE(write_file(source, "new"));
  // The old content is longer and has another mode: writing over it in place without truncating
  // would leave its tail after "new", and keeping its mode would give 0644.
  ASSERT_TRUE(write_file(target, "a much longer old content", 0644));
  EXPECT_EQ(copy_file(target.c_str(), 0600, source.c_str()), 1);
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(path_mode(target), 0600);
}

TEST_F(CopyFile, FailuresLeaveNoTarget) {
  HangGuard guard;
  ASSERT_TRUE(write_file(root_ + "/file", "x"));
  ASSERT_TRUE(make_dirs(root_ + "/a-directory"));
  // Nothing opens this FIFO for writing, so a plain blocking open for reading would wait forever.
  ASSERT_EQ(mkfifo((root_ + "/a-fifo").c_str(), 0600), 0);
  struct Case {
    const char* what;
    std::string source;
    std::string target;
  } cases[] = {
      {"missing source", root_ + "/missing", root_ + "/target"},
      {"source a directory", root_ + "/a-directory", root_ + "/target"},
      {"source a FIFO", root_ + "/a-fifo", root_ + "/target"},
      {"target directory missing", root_ + "/file", root_ + "/no-such-dir/target"},
      {"target names a directory", root_ + "/file", root_ + "/target/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(copy_file(c.target.c_str(), 0600, c.source.c_str()), 0) << c.what;
    EXPECT_FALSE(path_exists(root_ + "/target")) << c.what;
  }
  // The full listing also shows that no temporary file stayed and that no-such-dir was not
  // created.
  EXPECT_EQ(list_dir(root_), "a-directory a-fifo file original systemdic");
  EXPECT_EQ(copy_file(nullptr, 0600, (root_ + "/file").c_str()), 0);
  EXPECT_EQ(copy_file((root_ + "/target").c_str(), 0600, nullptr), 0);
}

// Whatever the user planted at the target name is replaced by a regular
// file; the file it leads to is neither written nor changed in mode.
TEST_F(CopyFile, PlantedEntryAtTargetIsReplacedNotFollowed) {
  HangGuard guard;
  Victim victim;
  ASSERT_TRUE(victim.make(root_ + "/outside"));
  const std::string source = root_ + "/source", target = root_ + "/user/vimuzo.aen";
  ASSERT_TRUE(write_file(source, "settings"));
  using Plant = int (*)(const char* victim, const char* at);
  struct Case {
    const char* what;
    Plant plant;
  } cases[] = {
      {"symbolic link", [](const char* victim, const char* at) { return symlink(victim, at); }},
      {"hard link", [](const char* victim, const char* at) { return link(victim, at); }},
      {"FIFO", [](const char*, const char* at) { return mkfifo(at, 0666); }},
  };
  ASSERT_TRUE(make_dirs(root_ + "/user"));
  for (const Case& c : cases) {
    // Removes the previous round's copy, as symlink, link and mkfifo all fail on an existing name.
    unlink(target.c_str());
    ASSERT_EQ(c.plant(victim.path.c_str(), target.c_str()), 0) << c.what;
    EXPECT_EQ(copy_file(target.c_str(), 0600, source.c_str()), 1) << c.what;
    EXPECT_TRUE(is_regular(target)) << c.what;
    EXPECT_EQ(read_file(target), "settings") << c.what;
    EXPECT_EQ(path_mode(target), 0600) << c.what;
    // A hard link shares the victim's inode, so writing or changing the mode in place would show
    // here even though the target looks right.
    victim.expect_untouched();
  }
}

// A link on the way to the target is followed only where no one but root
// (or this process) could have put it.
TEST_F(CopyFile, LinkInTheTargetsDirectoryFollowedOnlyFromATrustedDirectory) {
  const std::string source = root_ + "/source";
  ASSERT_TRUE(write_file(source, "data"));
  ASSERT_TRUE(make_dirs(root_ + "/outside"));
  ASSERT_TRUE(make_dirs(root_ + "/home"));
  // The link is relative to home, so the target really lies at outside/file.dic.
  ASSERT_EQ(symlink("../outside", (root_ + "/home/sub").c_str()), 0);
  const std::string target = root_ + "/home/sub/file.dic";

  // With 0777 any user could have put the link there, so the copy must refuse to pass through it.
  ASSERT_EQ(chmod((root_ + "/home").c_str(), 0777), 0);
  EXPECT_EQ(copy_file(target.c_str(), 0600, source.c_str()), 0);
  EXPECT_EQ(list_dir(root_ + "/outside"), "");
  // Shortened as text, this path would be home/file.dic with no link in it; resolved, it still
  // goes through sub, and must fail too.
  EXPECT_EQ(copy_file((root_ + "/home/sub/../file.dic").c_str(), 0600, source.c_str()), 0);

  // Now only the owner can change entries in home, and the same link is followed.
  ASSERT_EQ(chmod((root_ + "/home").c_str(), 0755), 0);
  EXPECT_EQ(copy_file(target.c_str(), 0600, source.c_str()), 1);
  EXPECT_EQ(read_file(root_ + "/outside/file.dic"), "data");
}

}  // namespace
