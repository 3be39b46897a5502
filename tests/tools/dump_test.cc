// The dump's text: every name and directory comes back byte for byte, and
// whatever is not a whole dump of this format is refused with its line.
#include "tools/dump.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Sends a list of users through dump_text and back through parse_dump, then feeds parse_dump texts
// that break the format. The round trip compares raw bytes, while the refusals look for a reason
// in the error string. Both rest on the same frame: a format line, one line per user, and an end
// line that counts them.
TEST(DumpTest, EveryNameAndDirectoryComesBackByteForByte) {
  std::vector<DumpUser> users = {
      {"taro", ""},
      {"hanako", "/home/hanako/"},
      {"back\\slash \\x41", ""},
      {"tab\tline\nfeed\x7f", "/dir\twith\ttabs/"},
      {"\xff\xfe\x80 latin", ""},
      {"\xe5\xa4\xaa\xe9\x83\x8e", ""},
      {"#not a comment", ""},
      {std::string(4096, 'L'), ""},
  };
  std::string text = dump_text(users, "a comment");
  EXPECT_EQ(text.substr(0, 28), "# vimumngctl dump, format 1\n");
  // A tab parts name from directory and a line feed ends the entry, so inside a name both must be
  // written as \xHH, and a backslash is doubled.
  EXPECT_NE(text.find("\ntaro\nhanako\t/home/hanako/\nback\\\\slash \\\\x41\n"
                      "tab\\x09line\\x0Afeed\\x7F\t/dir\\x09with\\x09tabs/\n"),
            std::string::npos)
      << text;
  // Without the escape, a name that starts with # would be read back as a comment line.
  EXPECT_NE(text.find("\n\\x23not a comment\n"), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 15), "# end: 8 users\n");
  std::vector<DumpUser> back;
  std::string why;
  ASSERT_TRUE(parse_dump(text, &back, &why)) << why;
  ASSERT_EQ(back.size(), users.size());
  for (size_t i = 0; i < users.size(); ++i) {
    EXPECT_EQ(back[i].name, users[i].name);
    EXPECT_EQ(back[i].directory, users[i].directory);
  }
  // back still holds eight users here, so this also shows that parse_dump drops the old contents.
  ASSERT_TRUE(parse_dump(dump_text({}, ""), &back, &why)) << why;
  EXPECT_TRUE(back.empty());
}

TEST(DumpTest, WhatIsNotAWholeDumpIsRefusedWithItsLine) {
  const std::string head = "# vimumngctl dump, format 1\n";
  struct Case {
    std::string text;
    const char* why;
  };
  const Case cases[] = {
      {"", "the dump is empty"},
      {"taro\n", "this is not a dump of vimumngctl"},
      {"# vimumngctl dump, format 2\n# end: 0 users\n", "the dump is of format 2; this vimumngctl reads format 1"},
      {head + "taro\n", "the dump has no end line (it is cut short)"},
      {head + "taro\n# end: 1 user", "line 3: the last line has no line feed"},
      {head + "taro\n# end: 2 users\n", "line 3: the end line does not count the 1 users before it"},
      {head + "# end: 0 users\ntaro\n", "line 3: text after the end line"},
      {head + "taro\ntaro\n# end: 2 users\n", "line 3: user 'taro' is named a second time"},
      {head + "bad\\q\n# end: 1 user\n", "line 2: a \"\\\" that is not \\\\ or \\xHH"},
      {head + "bad\\x4\n# end: 1 user\n", "line 2: a \"\\\""},
      {head + "\n# end: 1 user\n", "line 2: a user name must be 1 to 4096 bytes without NUL"},
      {head + "nul\\x00\n# end: 1 user\n", "line 2: a user name must be"},
      {head + std::string(4097, 'n') + "\n# end: 1 user\n", "line 2: a user name must be 1 to 4096 bytes"},
      {head + "taro\trelative/\n# end: 1 user\n", "line 2: a directory must be absolute"},
      {head + "taro\t\n# end: 1 user\n", "line 2: a directory must be absolute"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    std::vector<DumpUser> users;
    std::string why;
    EXPECT_FALSE(parse_dump(c.text, &users, &why));
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
}

}  // namespace
