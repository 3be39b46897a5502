// Conversions between the internal charset (EUC-JP) and UTF-16 / UTF-8:
// the one-pass common case, the character-by-character pass with its
// replacements, and the inputs that fail.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "vimu/legacy.h"

namespace {

using Units = std::vector<uint16_t>;

const char LONG[] = "<a replacement far longer than what it replaces>";

Units units_of(const uint16_t* s) {
  Units u;
  while (s && *s) u.push_back(*s++);
  return u;
}

Units units_of(const char* ascii) {
  Units u;
  while (*ascii) u.push_back(static_cast<unsigned char>(*ascii++));
  return u;
}

Units repeated(const Units& part, int times) {
  Units u;
  for (int i = 0; i < times; ++i) u.insert(u.end(), part.begin(), part.end());
  return u;
}

std::string repeated(const std::string& part, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += part;
  return s;
}

struct ToUtf16Case {
  const char* name;
  std::string input;
  const char* replacement;
  bool ok;
  Units expected;
  int flag;
};

TEST(LegacyToUtf16Test, ConvertsReplacesOrFails) {
  const ToUtf16Case cases[] = {
      {"ASCII and EUC-JP in one pass", "a\xA4\xA2z", nullptr, true, {0x61, 0x3042, 0x7A}, 0},
      {"all three EUC-JP forms",
       "\x8E\xB1\xA4\xA2\x8F\xA2\xAF",
       nullptr,
       true,
       {0xFF71, 0x3042, 0x02D8},
       0},
      // This platform's EUC-JP passes C1 bytes through as C1 controls.
      {"0x80 is the C1 control U+0080",
       "\xA4\xA2\x80\xA4\xA2",
       nullptr,
       true,
       {0x3042, 0x0080, 0x3042},
       0},
      {"unassigned code between valid characters",
       "\xA4\xA2\xA9\xA1\xA4\xA2",
       nullptr,
       true,
       {0x3042, 0x3F, 0x3042},
       1},
      {"0xA4 takes two bytes", "\xA4\x41\xA4\xA2", nullptr, true, {0x3F, 0x3042}, 1},
      {"0x8E takes two bytes", "\x8E\x41\x42", nullptr, true, {0x3F, 0x42}, 1},
      {"0x8F takes three bytes", "\x8F\x41\x42\x43", nullptr, true, {0x3F, 0x43}, 1},
      {"lone 0xA4 at the end", "\xA4\xA2\xA4", nullptr, false, {}, 0},
      {"0x8F cut short after a replacement", "\xA9\xA1\x8F\xA2", nullptr, false, {}, 0},
      {"empty", "", nullptr, true, {}, 0},
      {"given replacement", "\xA9\xA1z", "<>", true, {'<', '>', 'z'}, 1},
      {"UTF-8 replacement", "\xA9\xA1", "\xE3\x81\x82", true, {0x3042}, 1},
      {"unconvertible replacement", "\xA9\xA1", "\x80", false, {}, 0},
      {"unconvertible replacement unused", "a", "\x80", true, {0x61}, 0},
      {"long replacement", "\xA9\xA1", LONG, true, units_of(LONG), 1},
      {"long replacement many times", repeated("\xA9\xA1", 64), LONG, true,
       repeated(units_of(LONG), 64), 1},
  };
  for (const ToUtf16Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t* out = reinterpret_cast<uint16_t*>(1);
    int flag = -1;
    ASSERT_EQ(legacy_to_utf16(c.input.c_str(), &out, c.replacement, &flag), c.ok ? 1 : 0);
    if (!c.ok) {
      EXPECT_EQ(out, nullptr);
      continue;
    }
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(units_of(out), c.expected);
    EXPECT_EQ(flag, c.flag);
    free(out);
  }
}

struct ToLegacyCase {
  const char* name;
  Units input;
  const char* replacement;
  bool ok;
  std::string expected;
  int flag;
};

TEST(Utf16ToLegacyTest, ConvertsReplacesOrFails) {
  const ToLegacyCase cases[] = {
      {"genuine question mark", {0x3F}, nullptr, true, "?", 0},
      {"character outside BMP", {0xD83D, 0xDE00}, nullptr, true, "?", 1},
      {"euro sign", {0x20AC}, nullptr, true, "?", 1},
      {"e acute has a three-byte form", {0xE9}, nullptr, true, "\x8F\xAB\xB1", 0},
      {"mixed",
       {0x61, 0x3042, 0x3F, 0x20AC, 0xFF71, 0x62},
       nullptr,
       true,
       "a\xA4\xA2??\x8E\xB1"
       "b",
       1},
      {"high surrogate and A replaced together", {0xD83D, 0x41}, nullptr, true, "?", 1},
      {"high surrogate and A, then B", {0xD83D, 0x41, 0x42}, nullptr, true, "?B", 1},
      {"lone low surrogate", {0xDC00}, nullptr, false, "", 0},
      {"0xFFFE", {0xFFFE}, nullptr, false, "", 0},
      {"0xFFFF after a character", {0x41, 0xFFFF}, nullptr, false, "", 0},
      {"high surrogate last", {0x41, 0xD83D}, nullptr, false, "", 0},
      {"empty", {}, nullptr, true, "", 0},
      {"given replacement", {0x20AC, 0x41}, "<>", true, "<>A", 1},
      {"UTF-8 replacement", {0x20AC}, "\xE3\x81\x82", true, "\xA4\xA2", 1},
      {"long replacement", {0x20AC}, LONG, true, LONG, 1},
      {"long replacement many times", repeated(Units{0x20AC}, 64), LONG, true,
       repeated(std::string(LONG), 64), 1},
  };
  for (const ToLegacyCase& c : cases) {
    SCOPED_TRACE(c.name);
    Units input = c.input;
    input.push_back(0);
    char* out = reinterpret_cast<char*>(1);
    int flag = -1;
    ASSERT_EQ(utf16_to_legacy(input.data(), &out, c.replacement, &flag), c.ok ? 1 : 0);
    if (!c.ok) {
      EXPECT_EQ(out, nullptr);
      continue;
    }
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out), c.expected);
    EXPECT_EQ(flag, c.flag);
    free(out);
  }
}

using Conversion = int (*)(const char*, char**, const char*, int*);

struct ByWayOfUtf16Case {
  const char* name;
  Conversion convert;
  const char* input;
  bool ok;
  const char* expected;
  int flag;
};

TEST(LegacyUtf8Test, BothStepsAndTheirFlags) {
  const ByWayOfUtf16Case cases[] = {
      {"to UTF-8", legacy_to_utf8, "a\xA4\xA2", true, "a\xE3\x81\x82", 0},
      // The second step replaces nothing; its flag must not clear the first's.
      {"to UTF-8, first step replaced", legacy_to_utf8, "\xA9\xA1z", true, "?z", 1},
      {"to UTF-8, first step fails", legacy_to_utf8, "a\xA4", false, nullptr, 0},
      {"to UTF-8, empty", legacy_to_utf8, "", true, "", 0},
      {"from UTF-8", utf8_to_legacy, "a\xE3\x81\x82", true, "a\xA4\xA2", 0},
      {"from UTF-8, first step replaced", utf8_to_legacy, "\xC3\x41z", true, "?z", 1},
      {"from UTF-8, second step replaced", utf8_to_legacy, "\xE2\x82\xAC", true, "?", 1},
      {"from UTF-8, first step fails", utf8_to_legacy, "\x80", false, nullptr, 0},
      // Neither an overlong '/' nor a coded surrogate reaches the second step.
      {"from UTF-8, overlong slash fails", utf8_to_legacy, "a\xC0\xAF", false, nullptr, 0},
      {"from UTF-8, coded surrogate fails", utf8_to_legacy, "\xED\xB0\x80", false, nullptr, 0},
      {"from UTF-8, empty", utf8_to_legacy, "", true, "", 0},
  };
  for (const ByWayOfUtf16Case& c : cases) {
    SCOPED_TRACE(c.name);
    char* out = reinterpret_cast<char*>(1);
    int flag = -1;
    ASSERT_EQ(c.convert(c.input, &out, nullptr, &flag), c.ok ? 1 : 0);
    if (!c.ok) {
      EXPECT_EQ(out, nullptr);
      continue;
    }
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, c.expected);
    EXPECT_EQ(flag, c.flag);
    free(out);
  }
}

TEST(LegacyConversionTest, NullInputFailsAndNullOutputIsAllowed) {
  uint16_t* units = reinterpret_cast<uint16_t*>(1);
  char* bytes = reinterpret_cast<char*>(1);
  EXPECT_EQ(legacy_to_utf16(nullptr, &units, nullptr, nullptr), 0);
  EXPECT_EQ(units, nullptr);
  EXPECT_EQ(utf16_to_legacy(nullptr, &bytes, nullptr, nullptr), 0);
  EXPECT_EQ(bytes, nullptr);
  bytes = reinterpret_cast<char*>(1);
  EXPECT_EQ(legacy_to_utf8(nullptr, &bytes, nullptr, nullptr), 0);
  EXPECT_EQ(bytes, nullptr);
  bytes = reinterpret_cast<char*>(1);
  EXPECT_EQ(utf8_to_legacy(nullptr, &bytes, nullptr, nullptr), 0);
  EXPECT_EQ(bytes, nullptr);

  // Without a place for the result the conversion still runs and reports.
  const uint16_t euro[] = {0x20AC, 0};
  int flag = 0;
  EXPECT_EQ(legacy_to_utf16("\xA9\xA1", nullptr, nullptr, &flag), 1);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(utf16_to_legacy(euro, nullptr, LONG, &flag), 1);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(legacy_to_utf8("\xA4", nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(utf8_to_legacy("a", nullptr, nullptr, nullptr), 1);
}

}  // namespace
