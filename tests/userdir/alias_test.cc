// The names that share a directory name with a given one.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "userdir/userdir.h"

namespace {

using Names = std::vector<std::string>;

TEST(UserDirAliases, Table) {
  const struct {
    const char* name;
    Names aliases;
  } cases[] = {
      {"taro", {}},
      {".", {"%2e"}},
      {"%2e", {"."}},
      {"..", {"%2e%2e"}},
      {"%2e%2e", {".."}},
      {"/", {"%2f"}},
      {"a/b", {"a%2fb"}},
      {"a%2fb/", {"a/b%2f", "a/b/", "a%2fb%2f"}},
      {".a", {}},
      {"%2E", {}},
  };
  for (const auto& c : cases) {
    Names aliases;
    ASSERT_TRUE(user_dir_aliases(c.name, &aliases)) << c.name;
    std::sort(aliases.begin(), aliases.end());
    Names expected = c.aliases;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(aliases, expected) << c.name;
  }
}

TEST(UserDirAliases, EveryAliasHasTheSameDirectoryName) {
  for (const char* name : {"a/b/c", "%2f%2f", "x%2fy/z"}) {
    char own[64], other[64];
    user_dir_encode(name, own);
    Names aliases;
    ASSERT_TRUE(user_dir_aliases(name, &aliases));
    EXPECT_EQ(aliases.size(), 3u) << name;
    for (const std::string& alias : aliases) {
      user_dir_encode(alias.c_str(), other);
      EXPECT_STREQ(other, own) << name << " ~ " << alias;
    }
  }
}

TEST(UserDirAliases, TooManyEscapesAreRefused) {
  Names aliases;
  EXPECT_TRUE(user_dir_aliases(std::string(USER_DIR_ALIAS_ESCAPES_MAX, '/').c_str(), &aliases));
  EXPECT_EQ(aliases.size(), (1u << USER_DIR_ALIAS_ESCAPES_MAX) - 1);
  EXPECT_FALSE(user_dir_aliases(std::string(USER_DIR_ALIAS_ESCAPES_MAX + 1, '/').c_str(), &aliases));
}

}  // namespace
