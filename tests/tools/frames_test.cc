// The name requests vimumngctl sends, byte for byte, and its name limit.
#include "tools/frames.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(FramesTest, NameRequestsCarryCodePidNameAndTheirStrings) {
  struct Case {
    int code;
    int32_t pid;
    const char* name;
    std::string expected;
  };
  // The pid goes out in four bytes, lowest first: 300 is 0x12c, so 2c 01 00 00. Lengths are given
  // because the strings hold NULs: 1 code + 4 pid + 4 name + 2 NULs = 11.
  const Case cases[] = {
      {REQ_ADD_USER, 0x01020304, "taro", std::string("\x21\x04\x03\x02\x01taro\0\0", 11)},
      {REQ_DELETE_USER, 300, "taro", std::string("\x22\x2c\x01\x00\x00taro\0", 10)},
      {REQ_PREPARE_USER, -2, "a", std::string("\x23\xfe\xff\xff\xff" "a\0", 7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned char out[MSG_MAX];
    int length = frame_name_request(c.code, c.pid, c.name, out);
    ASSERT_EQ(length, static_cast<int>(c.expected.size()));
    EXPECT_EQ(Bytes(out, out + length), bytes_of(c.expected));
  }
}

TEST(FramesTest, NameRequestBoundsTheName) {
  unsigned char out[MSG_MAX];
  std::string longest(TOOL_NAME_MAX, 'n');
  // Code, pid and two NULs take 7 bytes, so the longest name must fill the buffer to its last
  // byte.
  EXPECT_EQ(frame_name_request(REQ_ADD_USER, 1, longest.c_str(), out), MSG_MAX);
  EXPECT_EQ(out[MSG_MAX - 2], 0);
  EXPECT_EQ(out[MSG_MAX - 1], 0);

  // 0x55 is none of the request codes used here, so a code written before the name is checked
  // would show.
  out[0] = 0x55;
  std::string too_long(TOOL_NAME_MAX + 1, 'n');
  EXPECT_EQ(frame_name_request(REQ_ADD_USER, 1, too_long.c_str(), out), 0);
  EXPECT_EQ(frame_name_request(REQ_DELETE_USER, 1, "", out), 0);
  EXPECT_EQ(frame_name_request(REQ_DELETE_USER, 1, nullptr, out), 0);
  EXPECT_EQ(out[0], 0x55) << "a refused frame must leave the buffer alone";
}

}  // namespace
