// UTF-16 string operations, the printable rendering and the UTF-8 checks.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tests/codeconv/utf_test_util.h"

namespace {

// Runs the UTF-16 and 32-bit string helpers, the printable rendering and the UTF-8 checks, mostly
// through tables of small cases. Destination buffers are filled beforehand with UNTOUCHED or '#',
// which no expected result contains, so comparing the buffer shows both what was written and where
// writing stopped. Where a table allows a null string, the loop still builds an array from "" but
// passes the null pointer to the function.
constexpr uint16_t UNTOUCHED = 0xEEEE;

// The steps share dst and depend on their order: the copy leaves "ab", the concatenation extends
// it, and the null cases then act on what is already there.
TEST(Utf16String, LengthCopyConcatDup) {
  auto ab = ended(ascii_units("ab"));
  EXPECT_EQ(utf16_length(ab.get()), 2);
  EXPECT_EQ(utf16_length(nullptr), 0);
  // 0x1F600 is a single 32-bit element here, so the length is 2; in UTF-16 it would take a
  // surrogate pair and the same text would count 3.
  const uint32_t wide[] = {0x1F600, 0x41, 0};
  EXPECT_EQ(str32_length(wide), 2);
  EXPECT_EQ(str32_length(nullptr), 0);

  uint16_t dst[6] = {UNTOUCHED, UNTOUCHED, UNTOUCHED, UNTOUCHED, UNTOUCHED, UNTOUCHED};
  EXPECT_EQ(utf16_copy(dst, ab.get()), dst);
  EXPECT_EQ(Units(dst, dst + 4), (Units{'a', 'b', 0, UNTOUCHED}));
  EXPECT_EQ(utf16_concat(dst, ended(ascii_units("cd")).get()), dst);
  EXPECT_EQ(Units(dst, dst + 6), (Units{'a', 'b', 'c', 'd', 0, UNTOUCHED}));
  // A null source appends nothing, so the 0 unit stays at index 4.
  utf16_concat(dst, nullptr);
  EXPECT_EQ(Units(dst, dst + 6), (Units{'a', 'b', 'c', 'd', 0, UNTOUCHED}));
  // For a copy, a null source means the empty string: just dst[0] becomes 0, and the 'b' of the
  // earlier copy is still at index 1.
  utf16_copy(dst, nullptr);
  EXPECT_EQ(Units(dst, dst + 2), (Units{0, 'b'}));

  uint32_t wide_dst[4] = {7, 7, 7, 7};
  EXPECT_EQ(str32_copy(wide_dst, wide), wide_dst);
  EXPECT_EQ(std::vector<uint32_t>(wide_dst, wide_dst + 4),
            (std::vector<uint32_t>{0x1F600, 0x41, 0, 7}));
  str32_copy(wide_dst, nullptr);
  EXPECT_EQ(wide_dst[0], 0u);

  std::unique_ptr<uint16_t, FreeResult> copy(utf16_dup(ab.get()));
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy.get(), ab.get());
  EXPECT_EQ(Units(copy.get(), copy.get() + 3), (Units{'a', 'b', 0}));
  EXPECT_EQ(utf16_dup(nullptr), nullptr);
}

// As with strncpy, a short source is padded with 0 up to count, and a source of count or more
// units leaves no 0 at the end. A count of 0 or below writes nothing.
TEST(Utf16String, CopyNWritesExactlyCount) {
  struct Case {
    const char* src;  // null for a null source
    int count;
    Units want;  // dst[0..5] afterwards
  };
  const Case cases[] = {
      {"ab", 4, {'a', 'b', 0, 0, UNTOUCHED, UNTOUCHED}},
      {"abcd", 2, {'a', 'b', UNTOUCHED, UNTOUCHED, UNTOUCHED, UNTOUCHED}},
      {"ab", 2, {'a', 'b', UNTOUCHED, UNTOUCHED, UNTOUCHED, UNTOUCHED}},
      {nullptr, 3, {0, 0, 0, UNTOUCHED, UNTOUCHED, UNTOUCHED}},
      {"ab", 0, Units(6, UNTOUCHED)},
      {"ab", -1, Units(6, UNTOUCHED)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.src ? c.src : "null") << " " << c.count);
    Units dst(6, UNTOUCHED);
    auto src = ended(ascii_units(c.src ? c.src : ""));
    EXPECT_EQ(utf16_copy_n(dst.data(), c.src ? src.get() : nullptr, c.count), dst.data());
    EXPECT_EQ(dst, c.want);
  }
}

// The result is the difference of the first units that differ, not merely a sign: "a" against "ab"
// gives 0 - 0x62. A null string sorts before any other with -1 or 1, and the bounded form decides
// this before it looks at count, so it holds even for 0 and -1.
TEST(Utf16String, CompareAndBoundedCompare) {
  struct Case {
    const char* a;  // null for a null string
    const char* b;
    int count;
    int want;
    int want_n;
  };
  const Case cases[] = {
      {"ab", "b", 5, -1, -1},
      {"ab", "ab", 5, 0, 0},
      {"a", "ab", 5, -0x62, -0x62},
      {"ab", "a", 5, 0x62, 0x62},
      {"abc", "abd", 2, -1, 0},
      {"abc", "abd", 3, -1, -1},
      {"ab", "ac", 1, -1, 0},
      {"a", "b", 1, -1, -1},
      {"a", "b", 0, -1, 0},
      {"a", "b", -3, -1, 0},
      {nullptr, "a", 0, -1, -1},
      {"a", nullptr, -1, 1, 1},
      {nullptr, nullptr, 3, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.a ? c.a : "null") << " vs " << (c.b ? c.b : "null")
                                    << " count " << c.count);
    auto a = ended(ascii_units(c.a ? c.a : ""));
    auto b = ended(ascii_units(c.b ? c.b : ""));
    const uint16_t* pa = c.a ? a.get() : nullptr;
    const uint16_t* pb = c.b ? b.get() : nullptr;
    EXPECT_EQ(utf16_compare(pa, pb), c.want);
    EXPECT_EQ(utf16_compare_n(pa, pb, c.count), c.want_n);
  }
  // Units compare unsigned.
  auto high = ended({0xFFFF});
  auto low = ended({0x0001});
  // 0xFFFF - 1 is 0xFFFE; as signed 16-bit values the units would give -2 and the opposite order.
  EXPECT_EQ(utf16_compare(high.get(), low.get()), 0xFFFE);
  EXPECT_EQ(utf16_compare_n(low.get(), high.get(), 1), -0xFFFE);
}

// Units 0x20 to 0x7E appear as they are, others as seven characters such as (x3042), written whole
// or not at all. out_size includes the ending 0: "A(x3042)" has 8 characters and needs 9, so with
// 8 the output stops after "A".
TEST(Utf16Printable, RendersWhatFits) {
  struct Case {
    Units s;
    int out_size;
    int max_units;
    std::string want;
  };
  const Units a_hiragana = {0x0041, 0x3042};
  const Case cases[] = {
      {a_hiragana, 64, 10, "A(x3042)"},
      {a_hiragana, 9, 10, "A(x3042)"},
      {a_hiragana, 8, 10, "A"},
      {a_hiragana, 2, 10, "A"},
      {a_hiragana, 1, 10, ""},
      {a_hiragana, 64, 1, "A"},
      {a_hiragana, 64, 0, ""},
      {{0x3042, 0x0041}, 8, 10, "(x3042)"},
      {{0x001F, 0x0020, 0x007E, 0x007F, 0xABCD}, 64, 10, "(x001f) ~(x007f)(xabcd)"},
      {{}, 64, 10, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.want << " size " << c.out_size);
    std::string out(80, '#');
    int n = utf16_printable(out.data(), c.out_size, ended(c.s).get(), c.max_units);
    EXPECT_EQ(n, static_cast<int>(c.want.size()));
    EXPECT_EQ(out.substr(0, c.want.size() + 1), c.want + std::string(1, '\0'));
    // Nothing from out_size onward may change, even when the rendering was cut short.
    EXPECT_EQ(out.substr(c.out_size), std::string(80 - c.out_size, '#'));
  }
}

TEST(UtfChecks, BmpChecks) {
  EXPECT_EQ(utf16_is_bmp(ended({}).get()), 1);
  EXPECT_EQ(utf16_is_bmp(ended({0x3042, 0xD7FF, 0xE000, 0xFFFF}).get()), 1);
  EXPECT_EQ(utf16_is_bmp(ended({0x41, 0xD83D, 0xDE00}).get()), 0);
  EXPECT_EQ(utf16_is_bmp(ended({0x41, 0xDFFF}).get()), 0);
  EXPECT_EQ(utf8_is_bmp(""), 1);
  EXPECT_EQ(utf8_is_bmp("A\xEF\xBF\xBF\xE3\x81\x82"), 1);
  EXPECT_EQ(utf8_is_bmp("A\xF0\x9F\x98\x80"), 0);
  EXPECT_EQ(utf8_is_bmp("\xFF"), 0);
}

// The result is the number of bytes that make up the given number of UTF-16 units. MIXED takes 1,
// 2 and 1 units, so 3 units end after 1 + 4 = 5 bytes, while 2 would split the pair. A count past
// the end gives the whole length, and a malformed byte matters just when the prefix reaches it.
TEST(UtfChecks, PrefixBytes) {
  const char* const MIXED = "\x41\xF0\x9F\x98\x80\x42";
  struct Case {
    const char* s;
    int units;
    int want;
  };
  const Case cases[] = {
      {MIXED, 1, 1},
      {MIXED, 2, -1},  // inside the pair
      {MIXED, 3, 5},
      {MIXED, 4, 6},
      {MIXED, 10, 6},
      {MIXED, 0, -1},
      {MIXED, -5, -1},
      {"", 0, 0},
      {"", 3, 0},
      {"\xE3\x81\x82\xC3\xA9", 2, 5},
      {"\xF8\x88\x80\x80\x80\x41", 2, 5},
      {"\xFC\x84\x80\x80\x80\x80", 1, -1},
      {"\x80", 1, -1},
      {"A\xFE", 2, -1},
      {"A\xFE", 1, 1},
      {"A\xC3\x41", 2, -1},
      {"\xE3\x81", 1, -1},  // ends inside
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << testing::PrintToString(std::string(c.s)) << " "
                                    << c.units);
    EXPECT_EQ(utf8_prefix_bytes(c.s, c.units), c.want);
  }
}

}  // namespace
