// Integer coding of the wire format and the bounds of request decoding.
#include <gtest/gtest.h>

#include "daemon/handler.h"
#include "vimu/protocol.h"

namespace {

TEST(FramingTest, Le32DecodesFixedByteOrder) {
  struct Case {
    unsigned char bytes[4];
    int32_t value;
  };
  // Each row is checked both ways, so a byte order that is wrong in the same manner in both
  // functions still fails. In the third row 156 is 0x9C, and the bytes read low byte first give
  // 0xFFFFFF9C, which is -100.
  const Case cases[] = {
      {{0xFF, 0xFF, 0xFF, 0xFF}, -1},
      {{0x01, 0x00, 0x00, 0x00}, 1},
      {{156, 255, 255, 255}, MNG_ERR_REQUEST},
      {{0x00, 0x00, 0x02, 0x00}, 131072},
      {{0x00, 0x00, 0x00, 0x80}, INT32_MIN},
  };
  for (const Case& c : cases) {
    int32_t value = 0;
    ASSERT_EQ(get_le32(c.bytes, &value), MNG_OK);
    EXPECT_EQ(value, c.value);
    unsigned char out[4] = {};
    ASSERT_EQ(put_le32(c.value, out), MNG_OK);
    EXPECT_EQ(0, memcmp(out, c.bytes, 4)) << c.value;
  }
  unsigned char out[4];
  put_le32(-13, out);
  EXPECT_EQ(out[0], 0xF3);
  EXPECT_EQ(out[3], 0xFF);
}

TEST(FramingTest, Le32RejectsMissingArguments) {
  unsigned char bytes[4] = {};
  int32_t value = 7;
  EXPECT_EQ(get_le32(nullptr, &value), MNG_ERR_PARAM);
  EXPECT_EQ(get_le32(bytes, nullptr), MNG_ERR_PARAM);
  EXPECT_EQ(put_le32(1, nullptr), MNG_ERR_PARAM);
  // The refused decode must leave the caller's variable as it was, so the 7 set above is still
  // there.
  EXPECT_EQ(value, 7);
}

TEST(FramingTest, RequestFieldsStayInsideTheBytesReceived) {
  // Byte 0 is the request code, bytes 1 to 4 hold the pid with the low byte first, and the text
  // starts at 5.
  const unsigned char bytes[] = {7, 1, 0, 0, 0, 'a', 'b', 0, 'c', 'd'};
  Request request{bytes, sizeof bytes};
  int32_t pid = 0;
  ASSERT_TRUE(request_pid(request, &pid));
  EXPECT_EQ(pid, 1);
  int length = -1;
  const char* s = request_string(request, 5, &length);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "ab");
  EXPECT_EQ(length, 2);
  EXPECT_EQ(request_string(request, 8, nullptr), nullptr);   // "cd" has no NUL
  EXPECT_EQ(request_string(request, 10, nullptr), nullptr);  // past the end
  int32_t value;
  // An integer at 7 would need bytes 7 to 10, but the last one received is 9.
  EXPECT_FALSE(request_int(request, 7, &value));
  EXPECT_FALSE(request_pid(Request{bytes, 4}, &pid));
}

TEST(FramingTest, ReplyNeverGrowsPastMsgMax) {
  ReplyBuilder reply(REQ_ADD_USER);
  EXPECT_EQ(reply.length(), 5);
  EXPECT_EQ(reply.bytes()[0], 97);
  std::string big(MSG_MAX - 6, 'x');  // fills the frame exactly with its NUL
  EXPECT_TRUE(reply.add_string(big.c_str()));
  EXPECT_EQ(reply.length(), MSG_MAX);
  // Even an empty string needs one byte for its NUL, so a full frame refuses it.
  EXPECT_FALSE(reply.add_string(""));
  EXPECT_FALSE(reply.add_int(1));
  EXPECT_EQ(reply.length(), MSG_MAX);
}

}  // namespace
