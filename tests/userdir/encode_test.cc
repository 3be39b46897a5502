/*
 * Checks the coding that turns a user name into one directory entry, its reverse, and the default
 * path built from it. Both coding functions share one checker, which runs every row with and
 * without an output buffer. The path tests fix users_dir first, because the expected lengths and
 * the longest name that fits depend on it.
 */
#include <string>

#include <gtest/gtest.h>

#include "tests/userdir/userdir_fixture.h"

namespace {

struct CodingCase {
  const char* input;
  const char* output;
};

// Each row both written into a buffer and counted without one.
template <size_t N>
void expect_coding(int (*code)(const char*, char*), const CodingCase (&cases)[N]) {
  for (const CodingCase& c : cases) {
    char out[64];
    // The filler makes a missing terminator show as trailing x characters. A row's output must
    // stay below 64 bytes.
    memset(out, 'x', sizeof out);
    int length = code(c.input, out);
    EXPECT_STREQ(out, c.output) << c.input;
    EXPECT_EQ(length, static_cast<int>(strlen(c.output))) << c.input;
    EXPECT_EQ(code(c.input, nullptr), length) << "length only: " << c.input;
  }
  EXPECT_EQ(code(nullptr, nullptr), 0);
}

TEST(UserDirEncode, Table) {
  // Slashes are always encoded, dots only when the whole name is "." or "..". A percent sign is
  // left alone, so "a/b" and "a%2fb" give the same entry.
  const CodingCase cases[] = {
      {"a/b/c", "a%2fb%2fc"}, {".", "%2e"},     {"..", "%2e%2e"}, {"...", "..."},
      {".profile", ".profile"}, {"", ""},       {"/", "%2f"},     {"a%2fb", "a%2fb"},
      {"\xa4\xa2%", "\xa4\xa2%"}, {"./..", ".%2f.."},
  };
  expect_coding(user_dir_encode, cases);
}

TEST(UserDirDecode, Table) {
  // Only what encoding produces is decoded: "%2e.x" is not a whole dot name, "%2F" is upper case
  // and "%2" is cut short, so all three stay.
  const CodingCase cases[] = {
      {"a%2fb", "a/b"}, {"%2e%2e", ".."}, {"%2e", "."},  {"%2e.x", "%2e.x"},
      {"%2f%2f", "//"}, {"%2F", "%2F"},   {"%2", "%2"},  {"", ""},
  };
  expect_coding(user_dir_decode, cases);
}

class UserDirPath : public ::testing::Test {
 protected:
  void SetUp() override { SavedGlobals::set(users_dir, "/var/opt/vimuzo/users/"); }
  SavedGlobals saved_;
};

TEST_F(UserDirPath, DefaultDirectoryOfAName) {
  char out[PATH_BUFFER_SIZE];
  // 22 bytes of users_dir, 4 of the name and the closing slash make 27.
  EXPECT_EQ(user_dir_path("taro", out), 27);
  EXPECT_STREQ(out, "/var/opt/vimuzo/users/taro/");
  EXPECT_EQ(user_dir_path("..", out), 29);
  EXPECT_STREQ(out, "/var/opt/vimuzo/users/%2e%2e/");
}

TEST_F(UserDirPath, NoPathForEmptyOrOverlongNames) {
  // The users_dir (22 bytes), the name, "/" and the NUL must fit 4096 bytes.
  const size_t room = PATH_BUFFER_SIZE - strlen(users_dir) - 2;
  char out[PATH_BUFFER_SIZE];
  // room is 4096 - 22 - 2 = 4072, so the longest path has 22 + 4072 + 1 = 4095 bytes.
  EXPECT_EQ(user_dir_path(std::string(room, 'a').c_str(), out), PATH_BUFFER_SIZE - 1);

  strcpy(out, "untouched");
  // The last name has only 1359 bytes, but its 1357 slashes encode to 4071, and "ab" makes 4073,
  // one more than fits. The limit therefore applies to the encoded length.
  const std::string names[] = {"", std::string(room + 1, 'a'), std::string(2000, '/'),
                               std::string(room / 3, '/') + "ab"};
  for (const std::string& name : names) {
    EXPECT_EQ(user_dir_path(name.c_str(), out), 0) << name.size() << " bytes";
    EXPECT_STREQ(out, "untouched");
  }
  EXPECT_EQ(user_dir_path(nullptr, out), 0);
  EXPECT_EQ(user_dir_path("taro", nullptr), 0);
}

}  // namespace
