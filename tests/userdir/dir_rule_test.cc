// The directory rule: canonical directories, the stored directories a user
// may have (the table of doc/directories.md, read from the document), and
// the default directory, which is always allowed.
#include "userdir/dir_rule.h"

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "tests/userdir/fixed_users_dir.h"
#include "userdir/userdir.h"

namespace {

const std::string DOC = std::string(VIMU_SOURCE_DIR) + "/doc/directories.md";

using DirRuleTest = FixedUsersDirTest;

std::string canonical(const char* name, const char* stored) {
  char out[PATH_BUFFER_SIZE];
  int length = user_dir_canonical(name, stored, out);
  EXPECT_EQ(static_cast<size_t>(length), strlen(out)) << stored;
  return out;
}

TEST_F(DirRuleTest, CanonicalDirectories) {
  const struct {
    const char* name;
    const char* stored;
    const char* canonical;  // "" when none can be formed
  } cases[] = {
      {"taro", nullptr, "/var/opt/vimuzo/users/taro/"},
      {"a/b", "", "/var/opt/vimuzo/users/a%2fb/"},
      {".", nullptr, "/var/opt/vimuzo/users/%2e/"},
      {"taro", "/srv//vimu/./taro", "/srv/vimu/taro/"},
      {"taro", "/var/opt/vimuzo/users//taro/./", "/var/opt/vimuzo/users/taro/"},
      {"taro", "/", "/"},
      {"taro", "srv/taro/", ""},
      {"taro", "/srv/../taro/", ""},
      {"taro", "/srv/ta\nro/", ""},
      {"", nullptr, ""},
      // A default directory as a lookup gives it stays as it is.
      {"a\nb", "/var/opt/vimuzo/users/a\nb/", "/var/opt/vimuzo/users/a\nb/"},
      {"x", "/var/opt/vimuzo/users/a\nb/", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonical(c.name, c.stored), c.canonical) << c.name << " " << (c.stored ? c.stored : "-");
  }
  EXPECT_EQ(canonical(std::string(5000, 'n').c_str(), nullptr), "");
  EXPECT_EQ(canonical("taro", ("/" + std::string(4095, 'd')).c_str()), "");
}

// Every row of the document's table of the text rule, as the document
// words it (the table by identity follows its own heading).
TEST_F(DirRuleTest, StoredDirectoriesAsTheDocumentSays) {
  std::ifstream doc(DOC);
  ASSERT_TRUE(doc) << DOC;
  std::string line;
  int rows = 0;
  while (std::getline(doc, line)) {
    if (line.rfind("### Judged by what the path leads to", 0) == 0) break;
    if (line.rfind("| `", 0) != 0) continue;
    size_t end = line.find("` | ");
    ASSERT_NE(end, std::string::npos) << line;
    std::string dir = line.substr(3, end - 3);
    std::string verdict = line.substr(end + 4, line.size() - end - 4 - 2);
    std::string reason = "unchanged";
    bool allowed = user_dir_stored_allowed(dir.c_str(), &reason);
    EXPECT_EQ(allowed ? "allowed" : reason, verdict) << dir;
    if (allowed) {
      EXPECT_EQ(reason, "") << dir;
    }
    ++rows;
  }
  EXPECT_GT(rows, 0) << "no table in " << DOC;
}

TEST_F(DirRuleTest, DefaultDirectoriesAreAlwaysAllowed) {
  for (const char* name : {"taro", "a\nb", ".", "..", "/"}) {
    char dir[PATH_BUFFER_SIZE];
    ASSERT_GT(user_dir_path(name, dir), 0);
    std::string why = "unchanged";
    EXPECT_TRUE(user_dir_allowed(name, dir, &why)) << name;
    EXPECT_EQ(why, "") << name;
    EXPECT_TRUE(user_dir_in_users_dir(dir)) << name;
  }
  // Another user's default directory is judged as a stored one.
  EXPECT_FALSE(user_dir_allowed("x", "/var/opt/vimuzo/users/a\nb/", nullptr));
  EXPECT_FALSE(user_dir_allowed("x", "/var/opt/vimuzo/system/", nullptr));
  EXPECT_FALSE(user_dir_stored_allowed(nullptr, nullptr));
}

TEST_F(DirRuleTest, DirectEntriesOfTheUsersDirectory) {
  const struct {
    const char* dir;
    bool entry;
  } cases[] = {
      {"/var/opt/vimuzo/users/taro/", true}, {"/var/opt/vimuzo/users/%2e/", true},
      {"/var/opt/vimuzo/users/", false},     {"/var/opt/vimuzo/users/a/b/", false},
      {"/var/opt/vimuzo/userstaro/", false}, {"/srv/taro/", false},
      {"/var/opt/vimuzo/users/taro", false},
  };
  for (const auto& c : cases) EXPECT_EQ(user_dir_in_users_dir(c.dir), c.entry) << c.dir;
}

}  // namespace
