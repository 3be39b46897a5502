/*
 * Writes small settings files and reads them back through the string, integer and line lookups,
 * which share one set of rules for sections, keys and line ends. The tables fix those rules case
 * by case; the later tests cover short buffers, lines longer than one read piece, and paths that
 * hold something other than a regular file.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "tests/settings/ini_fixture.h"
#include "vimu/ini.h"

namespace {

struct StringCase {
  const char* name;
  std::string file;
  const char* section;
  const char* key;
  std::string expected;
};

// The default is "d" throughout, so an expected "d" means that no key line was found, while an
// expected "" is a value that was found and is empty.
TEST_F(IniFileTest, GetStringFollowsTheLineRules) {
  const StringCase cases[] = {
      {"second section", "[a]\nx=1\n[b]\nx=2\n", "b", "x", "2"},
      {"absent key gives default", "[a]\nx=1\n[b]\nx=2\n", "a", "y", "d"},
      {"empty value is not the default", "[a]\nx=\n", "a", "x", ""},
      {"last line of 3 bytes without LF", "[a]\nx=1", "a", "x", "1"},
      {"last line of 2 bytes is skipped", "[a]\nx=", "a", "x", "d"},
      {"text after ] is disregarded", "[a] settings\nx=1\n", "a", "x", "1"},
      {"[a does not open", "[a\nx=1\n", "a", "x", "d"},
      {"[a does not end", "[a]\n[a\nx=1\n", "a", "x", "1"},
      {"header of another section ends", "[a]\n[b]\nx=1\n", "a", "x", "d"},
      {"CR stays in the value", "[a]\r\nx=1\r\n", "a", "x", "1\r"},
      {"CR header does not end", "[a]\r\n[b]\r\ny=2\r\n", "a", "y", "2\r"},
      {"only the first occurrence counts", "[a]\nx=1\n[a]\ny=2\n", "a", "y", "d"},
      {"first key line counts", "[a]\nx=1\nx=2\n", "a", "x", "1"},
      {"lines before the first header", "x=0\n[a]\n", "a", "x", "d"},
      {"value kept whole", "[a]\nx= a=b \n", "a", "x", " a=b "},
      {"key is a prefix only", "[a]\nxy=1\n", "a", "x", "d"},
      {"section is a prefix only", "[ab]\nx=1\n", "a", "x", "d"},
      {"empty file", "", "a", "x", "d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.file);
    char out[64];
    int n = ini_get_string(c.section, c.key, "d", out, sizeof out, path_.c_str());
    EXPECT_EQ(std::string(out), c.expected);
    EXPECT_EQ(n, static_cast<int>(c.expected.size()));
  }
}

TEST_F(IniFileTest, GetStringCutsToTheBuffer) {
  put("[a]\nx=12345\n");
  // The array is filled with '?' so that the terminator has to come from the call. Three bytes
  // leave room for two characters, and the count tells what was stored, not how long the value or
  // the default was.
  char out[3] = {'?', '?', '?'};
  EXPECT_EQ(ini_get_string("a", "x", "d", out, sizeof out, path_.c_str()), 2);
  EXPECT_STREQ(out, "12");
  EXPECT_EQ(ini_get_string("a", "y", "defgh", out, sizeof out, path_.c_str()), 2);
  EXPECT_STREQ(out, "de");
}

TEST_F(IniFileTest, FindGivesTheLineWithoutItsLineFeed) {
  put("[a]\nx=12\n");
  char line[2047];
  EXPECT_EQ(ini_find("a", "x", path_.c_str(), line, sizeof line), 4);
  EXPECT_STREQ(line, "x=12");
  // A miss gives 0 and also empties the buffer, so the "x=12" from the call before does not
  // linger.
  EXPECT_EQ(ini_find("a", "q", path_.c_str(), line, sizeof line), 0);
  EXPECT_STREQ(line, "");
}

// Digits count from the very first character, so a leading space or minus gives 0 and not the
// default, which is kept for an absent key. Larger numbers wrap to 32 bits: 4294967297 is 2^32 + 1
// and gives 1, and 2147483648 is 2^31 and gives INT32_MIN.
TEST_F(IniFileTest, GetIntTakesLeadingDigits) {
  struct {
    const char* value;
    int32_t expected;
  } const cases[] = {
      {"x= 5", 0},          {"x=12ab", 12},         {"x=-3", 0},
      {"x=", 0},            {"x=4294967297", 1},    {"x=2147483648", INT32_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    put(std::string("[a]\n") + c.value + "\n");
    EXPECT_EQ(ini_get_int("a", "x", 7, path_.c_str()), c.expected);
  }
  EXPECT_EQ(ini_get_int("a", "missing", 7, path_.c_str()), 7);
}

TEST_F(IniFileTest, LongLineIsReadInPieces) {
  std::string value(3000, 'v');
  put("[a]\nx=" + value + "\ny=2\n");
  char out[4096];
  // The first piece holds 2046 bytes of the line: "x=" and 2044 of the value.
  EXPECT_EQ(ini_get_string("a", "x", "d", out, sizeof out, path_.c_str()), 2044);
  EXPECT_EQ(std::string(out), value.substr(0, 2044));
  // The other 956 bytes of the value arrive as a further piece that matches no key, so the search
  // still reaches y.
  EXPECT_EQ(ini_get_int("a", "y", 7, path_.c_str()), 2);

  // A piece that starts with a key is a key line of its own.
  put("[a]\nw=" + std::string(2044, 'v') + "x=7\n");
  // Here "w=" and 2044 bytes fill the first piece exactly, which puts "x=7" at the start of the
  // second.
  EXPECT_EQ(ini_get_int("a", "x", 0, path_.c_str()), 7);
}

TEST_F(IniFileTest, ReadsFindNothingInWhatIsNotARegularFile) {
  std::string victim = dir_ + "/victim";
  ASSERT_TRUE(write_file(victim, "[a]\nx=1\n"));
  ASSERT_EQ(symlink(victim.c_str(), path_.c_str()), 0);
  // The link leads to a readable file with x=1, so getting 7 shows that the link was not followed.
  EXPECT_EQ(ini_get_int("a", "x", 7, path_.c_str()), 7);
  ASSERT_EQ(unlink(path_.c_str()), 0);

  // Opening a FIFO for reading must not wait for a writer.
  ASSERT_EQ(mkfifo(path_.c_str(), 0644), 0);
  // If the open did block, the alarm signal would end the test program after ten seconds instead
  // of letting it hang.
  alarm(10);
  EXPECT_EQ(ini_get_int("a", "x", 7, path_.c_str()), 7);
  alarm(0);

  EXPECT_EQ(ini_get_int("a", "x", 7, (dir_ + "/missing").c_str()), 7);
  EXPECT_EQ(ini_get_int("a", "x", 7, dir_.c_str()), 7);
}

}  // namespace
