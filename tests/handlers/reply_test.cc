// The reply builder: one frame, never larger than MSG_MAX.
#include "handlers/reply.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ReplyTest, ReplyNeverGrowsPastMsgMax) {
  ReplyBuilder reply(REQ_ADD_USER);
  EXPECT_EQ(reply.length(), 5);
  EXPECT_EQ(reply.bytes()[0], 97);
  std::string big(MSG_MAX - 6, 'x');  // fills the frame exactly with its NUL
  EXPECT_TRUE(reply.add_string(big.c_str()));
  EXPECT_EQ(reply.length(), MSG_MAX);
  EXPECT_FALSE(reply.add_string(""));
  EXPECT_FALSE(reply.add_int(1));
  EXPECT_EQ(reply.length(), MSG_MAX);
}

}  // namespace
