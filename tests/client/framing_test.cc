// Integer coding of the wire format.
#include <gtest/gtest.h>

#include <cstring>

#include "vimu/protocol.h"

namespace {

// Checks get_le32 and put_le32 against bytes written out by hand, least significant first, so that
// the expected result does not hang on the machine's own byte order.
TEST(FramingTest, Le32DecodesFixedByteOrder) {
  struct Case {
    unsigned char bytes[4];
    int32_t value;
  };
  // 156 followed by three 255s is 156 - 256 = -100; a 2 in the third byte is 2 * 65536 = 131072.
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
  // A value other than 0 shows that a refused call leaves the output alone.
  int32_t value = 7;
  EXPECT_EQ(get_le32(nullptr, &value), MNG_ERR_PARAM);
  EXPECT_EQ(get_le32(bytes, nullptr), MNG_ERR_PARAM);
  EXPECT_EQ(put_le32(1, nullptr), MNG_ERR_PARAM);
  EXPECT_EQ(value, 7);
}

}  // namespace
