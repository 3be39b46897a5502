// Every pair of names up to nine bytes from the bytes the directory
// encoding turns on ("/" and the "%2f" it becomes): the names that share a
// default directory are exactly those whose canonical directories are
// equal, and the search for other users of a directory (the daemon's own
// default_dir_buckets) looks in the bucket of every one of them.
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "userdb/user_dirs.h"
#include "tests/userdir/fixed_users_dir.h"
#include "userdb/record.h"
#include "userdir/dir_rule.h"
#include "userdir/userdir.h"

namespace {

constexpr char ALPHABET[] = "/%2fa";
constexpr size_t LONGEST = 9;

std::string canonical(const std::string& name) {
  char out[PATH_BUFFER_SIZE];
  return user_dir_canonical(name.c_str(), nullptr, out) > 0 ? out : "";
}

using SharedDirRule = FixedUsersDirTest;

TEST_F(SharedDirRule, EveryNameSharingADirectoryLiesInASearchedBucket) {
  // Names grouped by their directory; the encoding is the only way two
  // default directories can meet.
  std::unordered_map<std::string, std::vector<std::string>> by_dir;
  std::string name;
  std::vector<size_t> digits;
  for (size_t length = 1; length <= LONGEST; ++length) {
    digits.assign(length, 0);
    for (;;) {
      name.assign(length, ' ');
      for (size_t i = 0; i < length; ++i) name[i] = ALPHABET[digits[i]];
      by_dir[canonical(name)].push_back(name);
      size_t i = 0;
      while (i < length && ++digits[i] == sizeof ALPHABET - 1) digits[i++] = 0;
      if (i == length) break;
    }
  }
  size_t shared_pairs = 0;
  for (const auto& [dir, names] : by_dir) {
    ASSERT_FALSE(dir.empty()) << names.front();
    if (names.size() < 2) continue;
    shared_pairs += names.size() * (names.size() - 1);
    const std::set<int> buckets = default_dir_buckets(dir.c_str());
    for (const std::string& member : names) {
      ASSERT_TRUE(buckets.count(udb_hash(member.c_str()))) << member << " in " << dir;
    }
  }
  // Every ordered pair that shares a directory was looked at.
  EXPECT_EQ(shared_pairs, 421120u);
}

// The whole names the encoding replaces, and names that are near them.
TEST_F(SharedDirRule, WholeNameCodesShareOnlyWithTheirOwnSpelling) {
  const struct {
    const char* a;
    const char* b;
    bool share;
  } cases[] = {
      {".", "%2e", true},   {"..", "%2e%2e", true}, {".", "..", false},  {"...", "%2e%2e%2e", false},
      {"%2e.", "..", false}, {".%2e", "..", false},  {"%2E", ".", false}, {"a/.", "a%2f.", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonical(c.a) == canonical(c.b), c.share) << c.a << " " << c.b;
    if (c.share) {
      EXPECT_TRUE(default_dir_buckets(canonical(c.a).c_str()).count(udb_hash(c.b))) << c.a << " " << c.b;
    }
  }
}

}  // namespace
