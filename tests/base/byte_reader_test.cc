// The bounded, consuming reader that every request, the journal and the
// pid list are decoded through.
#include "base/byte_reader.h"

#include <gtest/gtest.h>

namespace {

TEST(ByteReaderTest, RequestFieldsStayInsideTheBytesReceived) {
  const unsigned char bytes[] = {7, 1, 0, 0, 0, 'a', 'b', 0, 'c', 'd'};
  ByteReader fields(bytes, sizeof bytes);
  int32_t pid = 0;
  ASSERT_TRUE(fields.skip(1));
  ASSERT_TRUE(fields.le32(&pid));
  EXPECT_EQ(pid, 1);
  const char* s = nullptr;
  size_t length = 0;
  ASSERT_TRUE(fields.string(&s, &length));
  EXPECT_STREQ(s, "ab");
  EXPECT_EQ(length, 2u);
  EXPECT_FALSE(fields.string(&s));  // "cd" has no NUL
  EXPECT_EQ(fields.offset(), 8u);   // a failed take leaves the reader where it was
  int32_t value;
  EXPECT_FALSE(fields.le32(&value));  // 2 bytes left
  ASSERT_TRUE(fields.skip(2));
  EXPECT_FALSE(fields.string(&s));  // past the end
  EXPECT_FALSE(fields.skip(1));

  ByteReader cut(bytes, 4);
  EXPECT_TRUE(cut.skip(1));
  EXPECT_FALSE(cut.le32(&pid));
}

TEST(ByteReaderTest, BothByteOrders) {
  const unsigned char bytes[] = {0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x00};
  ByteReader reader(bytes, sizeof bytes);
  int32_t le = 0;
  uint32_t be = 0;
  ASSERT_TRUE(reader.le32(&le));
  ASSERT_TRUE(reader.be32(&be));
  EXPECT_EQ(le, 0x00020000);
  EXPECT_EQ(be, 0x00000200u);
  EXPECT_EQ(reader.left(), 0u);
}

}  // namespace
