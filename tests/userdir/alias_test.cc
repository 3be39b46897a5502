// The spellings of the names that share a directory name with a given one,
// which cover every bucket such a name can lie in.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "userdir/dir_rule.h"
#include "userdir/userdir.h"

namespace {

using Names = std::vector<std::string>;

std::string dirname_of(const std::string& name) {
  std::string out(static_cast<size_t>(user_dir_encode(name.c_str(), nullptr)), '\0');
  user_dir_encode(name.c_str(), out.data());
  return out;
}

TEST(UserDirSpellings, EveryAliasOfAFewEscapes) {
  const struct {
    const char* name;
    Names aliases;
  } cases[] = {
      {"taro", {"taro"}},
      {".", {".", "%2e"}},
      {"%2e", {".", "%2e"}},
      {"..", {"..", "%2e%2e"}},
      {"%2e%2e", {"..", "%2e%2e"}},
      {"/", {"/", "%2f"}},
      {"a/b", {"a/b", "a%2fb"}},
      {"a%2fb/", {"a%2fb/", "a/b%2f", "a/b/", "a%2fb%2f"}},
      {".a", {".a"}},
      {"%2E", {"%2E"}},
  };
  for (const auto& c : cases) {
    Names samples;
    user_dir_spellings(c.name, &samples);
    std::sort(samples.begin(), samples.end());
    Names expected = c.aliases;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(samples, expected) << c.name;
    for (const std::string& alias : samples) EXPECT_EQ(dirname_of(alias), dirname_of(c.name));
  }
}

// Past four escapes, the spellings still give every pair of first two and
// last two bytes that any alias has: all a bucket hash reads.
TEST(UserDirSpellings, SamplesCoverEveryEndOfEveryAlias) {
  for (const std::string& name : {std::string("//x//y//"), std::string("%2f/%2fa/b/c/%2f")}) {
    const std::string dirname = dirname_of(name);
    std::vector<size_t> escapes;
    for (size_t at = dirname.find("%2f"); at != std::string::npos; at = dirname.find("%2f", at + 3)) {
      escapes.push_back(at);
    }
    auto ends = [](const std::string& n) { return n.substr(0, 2) + "|" + n.substr(n.size() - 2); };
    Names samples;
    user_dir_spellings(name.c_str(), &samples);
    EXPECT_LE(samples.size(), 16u) << name;
    std::set<std::string> sampled;
    for (const std::string& s : samples) {
      EXPECT_EQ(dirname_of(s), dirname) << s;
      sampled.insert(ends(s));
    }
    for (unsigned mask = 0; mask < 1u << escapes.size(); ++mask) {
      std::string alias;
      size_t from = 0;
      for (size_t i = 0; i < escapes.size(); ++i) {
        alias += dirname.substr(from, escapes[i] - from) + (mask >> i & 1 ? "/" : "%2f");
        from = escapes[i] + 3;
      }
      alias += dirname.substr(from);
      EXPECT_TRUE(sampled.count(ends(alias))) << name << " ~ " << alias;
    }
  }
}

}  // namespace
