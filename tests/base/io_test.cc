// The bounded reader takes a file whole when it fits and refuses it when
// it does not, never handing back a file cut at the bound.
#include "base/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "tests/support/files.h"
#include "tests/support/hang_guard.h"

namespace {

TEST(ReadBounded, TakesAFileWholeOrRefusesIt) {
  const std::string root = make_temp_dir();
  ASSERT_FALSE(root.empty());
  // Bounds below, at and beyond the reader's own buffer, and sizes either
  // side of each.
  const struct {
    size_t limit;
    size_t size;
  } cases[] = {{0, 0},         {0, 1},         {10, 9},        {10, 10},       {10, 11},
               {16384, 16383}, {16384, 16384}, {16384, 16385}, {16385, 16385}, {16385, 16386},
               {40000, 39999}, {40000, 40000}, {40000, 40001}, {40000, 100000}};
  for (const auto& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit) + ", size " + std::to_string(c.size));
    std::string contents(c.size, '\0');
    for (size_t i = 0; i < c.size; ++i) contents[i] = static_cast<char>('a' + i % 23);
    const std::string path = root + "/file";
    ASSERT_TRUE(write_file(path, contents));
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    std::string out = "left from before";
    HangGuard guard("read_bounded", 10);
    const bool fits = c.size <= c.limit;
    EXPECT_EQ(read_bounded(fd.get(), c.limit, &out), fits);
    if (fits) {
      EXPECT_TRUE(out == contents) << "read " << out.size() << " bytes";
    } else {
      // Never more than one byte past the bound, however large the file.
      EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), static_cast<off_t>(c.limit + 1));
    }
  }
  remove_tree(root);
}

}  // namespace

namespace {

// The copy goes through the kernel where it can and through the buffer
// where it cannot (a pipe as its source, an appending target): from the
// source's offset to its end either way, whatever the buffer's size.
TEST(CopyToEnd, CopiesTheRestWhicheverWayItGoes) {
  const std::string root = make_temp_dir();
  ASSERT_FALSE(root.empty());
  std::string contents(70000, '\0');
  for (size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>('a' + i % 23);
  ASSERT_TRUE(write_file(root + "/source", contents));
  const struct {
    const char* what;
    bool from_pipe;
    bool appending;
  } cases[] = {{"file to file", false, false}, {"to an appending file", false, true},
               {"from a pipe", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UniqueFd from(open((root + "/source").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(from);
    ASSERT_EQ(lseek(from.get(), 5, SEEK_SET), 5);
    int pipe_ends[2] = {-1, -1};
    UniqueFd pipe_read, pipe_write;
    if (c.from_pipe) {
      ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
      pipe_read.reset(pipe_ends[0]);
      pipe_write.reset(pipe_ends[1]);
      // A small rest, so that it fits the pipe before anyone reads.
      ASSERT_TRUE(write_all(pipe_write.get(), contents.data() + 5, 1000));
      pipe_write.reset();
    }
    const std::string target = root + "/target";
    unlink(target.c_str());
    UniqueFd to(open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (c.appending ? O_APPEND : 0), 0600));
    ASSERT_TRUE(to);
    char buffer[4096];
    HangGuard guard("copy_to_end", 10);
    EXPECT_TRUE(copy_to_end(c.from_pipe ? pipe_read.get() : from.get(), to.get(), buffer, sizeof buffer));
    EXPECT_EQ(read_file(target), c.from_pipe ? contents.substr(5, 1000) : contents.substr(5));
  }
}

}  // namespace
