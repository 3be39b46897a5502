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
