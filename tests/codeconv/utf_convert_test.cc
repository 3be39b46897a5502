// utf16_to_utf8 and utf8_to_utf16: the conversion tables, failures,
// replacements of every length, and agreement with libc's iconv on every
// scalar value; each by the per-character loop and by every SIMD level
// this processor runs.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/codeconv/utf_test_util.h"

namespace {

// Checks conversions between UTF-8 and UTF-16 against hand-written tables, strings built in loops
// and iconv's output. The three fixtures hold no state and only carry a SimdLevel, which a test
// reads with GetParam and passes down to the converter, so the same expectations bind the loop and
// the SIMD code. A broken sequence has two possible outcomes, and the tables keep them apart: some
// are replaced, with the flag set to 1, and others fail the whole conversion. The suites are
// instantiated at the end of the file, once for every level that levels_to_test returns.
class Utf16ToUtf8 : public testing::TestWithParam<SimdLevel> {};
class Utf8ToUtf16 : public testing::TestWithParam<SimdLevel> {};
class UtfConvert : public testing::TestWithParam<SimdLevel> {};

// One row of the UTF-16 to UTF-8 table. The field replaced is the expected flag, not a count of
// replacements.
struct ToUtf8Case {
  const char* name;
  Units in;
  std::string want;
  int replaced;
};

// A high surrogate takes the next unit with it whatever that is. DBFF D800 0042 gives "?B": the
// second high is consumed as the partner of the first, so it cannot start a pair of its own. For a
// good pair, D83D DE00 is 10000 + (3D << 10) + 200 = 1F600, which is F0 9F 98 80.
TEST_P(Utf16ToUtf8, ConvertsOrReplacesByTable) {
  const ToUtf8Case cases[] = {
      {"empty", {}, "", 0},
      {"ascii and a pair", {0x0041, 0xD83D, 0xDE00}, "\x41\xF0\x9F\x98\x80", 0},
      {"one-byte top", {0x007F}, "\x7F", 0},
      {"two-byte ends", {0x0080, 0x07FF}, "\xC2\x80\xDF\xBF", 0},
      {"three-byte ends", {0x0800, 0xD7FF}, "\xE0\xA0\x80\xED\x9F\xBF", 0},
      {"after the surrogates", {0xE000, 0xFFFD}, "\xEE\x80\x80\xEF\xBF\xBD", 0},
      {"highest pair", {0xDBFF, 0xDFFF}, "\xF4\x8F\xBF\xBF", 0},
      {"broken pair swallows its second unit", {0xD800, 0x0041}, "?", 1},
      {"two highs are one broken pair", {0xDBFF, 0xD800, 0x0042}, "?B", 1},
      {"broken pair inside ascii", {0x61, 0x62, 0x63, 0x64, 0xD800, 0x3042, 0x65}, "abcd?e", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With a null replacement the default "?" is written, which is what the table expects.
    Utf8Result r = to_utf8(c.in, nullptr, GetParam());
    ASSERT_EQ(r.ok, 1);
    EXPECT_EQ(r.bytes, c.want);
    EXPECT_EQ(r.replaced, c.replaced);
  }
}

// Failure wins over replacement. In D800 D800 DC00 the first two units form a broken pair that
// could be replaced, but the DC00 left over is a lone low surrogate and fails the whole text. A
// high surrogate as the last unit also fails, since it has no second unit to swallow.
TEST_P(Utf16ToUtf8, FailsWithoutResult) {
  const std::pair<const char*, Units> cases[] = {
      {"high surrogate last", {0x0041, 0xD800}},
      {"lone low surrogate", {0xDC00}},
      {"low surrogate after ascii run", {0x61, 0x62, 0x63, 0x64, 0x65, 0xDFFF}},
      {"FFFE", {0x0041, 0xFFFE}},
      {"FFFF", {0xFFFF, 0x0041}},
      {"low after a broken pair", {0xD800, 0xD800, 0xDC00}},
  };
  for (const auto& [name, in] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(to_utf8(in, nullptr, GetParam()).ok, 0);
  }
}

struct ToUtf16Case {
  const char* name;
  // Passed on through c_str(), so a 0 byte inside it would end the input early.
  std::string in;
  Units want;  // the 0 unit that ends the result is checked as well
  int replaced;
};

// The lead byte sets how many bytes a bad sequence swallows. E3 41 81 42 gives 003F 0042: E3
// claims three bytes, 41 is no continuation, and all three become one "?". C0 41 is replaced
// because its second byte is bad, while C0 with a valid continuation byte is overlong and fails.
TEST_P(Utf8ToUtf16, ConvertsOrReplacesByTable) {
  // The last literal is split after \xC3 because a hex escape takes every hex digit that follows,
  // and A and b are hex digits.
  const ToUtf16Case cases[] = {
      {"empty", "", {}, 0},
      {"ascii and four bytes", "\x41\xF0\x9F\x98\x80", {0x0041, 0xD83D, 0xDE00}, 0},
      {"two bytes", "\xC3\xA9", {0x00E9}, 0},
      {"three bytes", "\xE3\x81\x82", {0x3042}, 0},
      {"highest value", "\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}, 0},
      {"bad second byte swallows it", "\xC3\x41", {0x003F}, 1},
      {"bad middle of three", "\xE3\x41\x81\x42", {0x003F, 0x0042}, 1},
      {"above 10FFFF", "\xF4\x90\x80\x80", {0x003F}, 1},
      {"five bytes", "\xF8\x88\x80\x80\x80\x41", {0x003F, 0x0041}, 1},
      {"six bytes", "\xFC\x84\x80\x80\x80\x80\x41", {0x003F, 0x0041}, 1},
      {"five-byte tail only has to be non-zero", "\xF8\x41\x41\x41\x41\x42", {0x003F, 0x0042}, 1},
      {"shortest forms at the edges", "\xC2\x80\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80",
       {0x0080, 0x0800, 0xD7FF, 0xE000, 0xD800, 0xDC00}, 0},
      {"overlong lead with a bad second byte is replaced", "\xC0\x41", {0x003F}, 1},
      {"bad sequence after an ascii word",
       "aaaaaaaa\xC3"
       "Abbbbbbbb",
       {0x61, 0x61, 0x61, 0x61, 0x61, 0x61, 0x61, 0x61, 0x3F, 0x62, 0x62, 0x62, 0x62, 0x62, 0x62,
        0x62, 0x62},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t* out = nullptr;
    // Starts at a value that is neither 0 nor 1, so a flag left unwritten shows up.
    int replaced = -1;
    ASSERT_EQ(utf8_to_utf16_by(GetParam(), c.in.c_str(), &out, nullptr, &replaced), 1);
    std::unique_ptr<uint16_t, FreeResult> hold(out);
    Units want = c.want;
    want.push_back(0);
    // Read by the expected length: an embedded 0 unit must not end the check.
    EXPECT_EQ(Units(out, out + want.size()), want);
    EXPECT_EQ(replaced, c.replaced);
  }
}

// Being cut off by the end of the string outranks a bad byte: E3 41 fails here, while E3 41 81
// would be replaced.
TEST_P(Utf8ToUtf16, FailsWithoutResult) {
  const std::pair<const char*, std::string> cases[] = {
      {"stray 80", "\x80"},
      {"stray BF after ascii", "A\xBF"},
      {"FE", "\xFE"},
      {"FF after ascii run", "abcdefghij\xFF"},
      {"ends inside three", "\xE3\x81"},
      {"ends inside two", "A\xC3"},
      {"ends inside four", "\xF0\x9F\x98"},
      {"ends inside five", "\xF8\x88\x80\x80"},
      {"ends inside a bad sequence", "\xE3\x41"},
      // Overlong forms and encoded surrogates: C0 AF is not '/'.
      {"overlong slash", "/a\xC0\xAF"},
      {"overlong zero", "\xC0\x80"},
      {"overlong C1", "\xC1\xBF"},
      {"three-byte overlong", "\xE0\x80\xAF"},
      {"three-byte overlong of 7FF", "\xE0\x9F\xBF"},
      {"four-byte overlong", "\xF0\x80\x80\xAF"},
      {"four-byte overlong of FFFF", "\xF0\x8F\xBF\xBF"},
      {"lowest encoded surrogate", "abc\xED\xA0\x80"},
      {"highest encoded surrogate", "\xED\xBF\xBF"},
      {"encoded pair", "\xED\xA0\xBD\xED\xB8\x80"},
  };
  for (const auto& [name, in] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(to_utf16(in, nullptr, GetParam()).ok, 0);
  }
}

TEST_P(UtfConvert, NullSourceFails) {
  // Both pointers start non-null, at their own addresses, so finding null afterwards proves that
  // the failed call cleared them.
  char* out8 = reinterpret_cast<char*>(&out8);
  uint16_t* out16 = reinterpret_cast<uint16_t*>(&out16);
  EXPECT_EQ(utf16_to_utf8_by(GetParam(), nullptr, &out8, nullptr, nullptr), 0);
  EXPECT_EQ(utf8_to_utf16_by(GetParam(), nullptr, &out16, nullptr, nullptr), 0);
  EXPECT_EQ(out8, nullptr);
  EXPECT_EQ(out16, nullptr);
}

TEST_P(UtfConvert, NullOutputStillReports) {
  int replaced = -1;
  const SimdLevel level = GetParam();
  EXPECT_EQ(utf8_to_utf16_by(level, "\xC3\x41", nullptr, nullptr, &replaced), 1);
  EXPECT_EQ(replaced, 1);
  EXPECT_EQ(utf8_to_utf16_by(level, "\x80", nullptr, nullptr, nullptr), 0);
  const Units broken = {0xD800, 0x0041};
  // The temporary from ended lives until the end of the full expression, so the pointer from get()
  // stays valid during the call.
  EXPECT_EQ(utf16_to_utf8_by(level, ended(broken).get(), nullptr, nullptr, &replaced), 1);
  EXPECT_EQ(replaced, 1);
  const Units lone = {0xDC00};
  EXPECT_EQ(utf16_to_utf8_by(level, ended(lone).get(), nullptr, nullptr, nullptr), 0);
}

std::string repeat(const std::string& s, int times) {
  std::string r;
  for (int i = 0; i < times; ++i) r += s;
  return r;
}

// Replacements up to, just over and far over the room of what they replace
// (8 bytes for a broken pair, 4 units for a bad two-byte sequence), many
// times over, so that a result sized for the fitting case overruns.
TEST_P(UtfConvert, ReplacementOfAnyLengthFits) {
  const int TIMES = 300;
  // Length 0 deletes the bad sequence, yet the flag must still be 1.
  for (size_t len : {0, 1, 2, 4, 5, 8, 9, 50}) {
    SCOPED_TRACE(len);
    std::string rep;
    // Cycling digits make a shifted or shortened copy differ from the expected text, which one
    // repeated character might hide.
    for (size_t i = 0; i < len; ++i) rep += static_cast<char>('0' + i % 10);

    Units broken;
    // D800 swallows the 0042 after it, so a triple gives "A" and the replacement, with no "B".
    for (int i = 0; i < TIMES; ++i) broken.insert(broken.end(), {0x0041, 0xD800, 0x0042});
    Utf8Result r8 = to_utf8(broken, rep.c_str(), GetParam());
    ASSERT_EQ(r8.ok, 1);
    EXPECT_EQ(r8.bytes, repeat("A" + rep, TIMES));
    EXPECT_EQ(r8.replaced, 1);
    // 600 high surrogates pair up into 300 broken pairs, hence TIMES replacements.
    Utf8Result all8 = to_utf8(Units(2 * TIMES, 0xD800), rep.c_str(), GetParam());
    ASSERT_EQ(all8.ok, 1);
    EXPECT_EQ(all8.bytes, repeat(rep, TIMES));

    Utf16Result r16 = to_utf16(repeat("\xC3\x41", TIMES) + "z", rep.c_str(), GetParam());
    ASSERT_EQ(r16.ok, 1);
    EXPECT_EQ(r16.units, ascii_units(repeat(rep, TIMES) + "z"));
    EXPECT_EQ(r16.replaced, 1);
  }
}

// The replacement is UTF-8 and is itself converted for UTF-16 output. It is checked even when
// nothing needs it: "A" with the replacement 80 fails although "A" is valid.
TEST_P(UtfConvert, ReplacementForms) {
  const SimdLevel level = GetParam();
  // Two ASCII characters give two units.
  EXPECT_EQ(to_utf16("\xC3\x41", "ab", level).units, ascii_units("ab"));
  // Malformed bytes inside the replacement become "?" themselves.
  EXPECT_EQ(to_utf16("\xC3\x41", "x\xC3y", level).units, ascii_units("x?"));
  EXPECT_EQ(to_utf16("\xC3\x41", "\xE3\x81\x82", level).units, Units{0x3042});
  // A replacement that cannot be converted fails the conversion.
  EXPECT_EQ(to_utf16("A", "\x80", level).ok, 0);
  // utf16_to_utf8 copies the replacement's bytes as they are.
  EXPECT_EQ(to_utf8({0xD800, 0x41}, "\xFF\x80", level).bytes, "\xFF\x80");
  // A replacement given but not needed leaves the flag at 0.
  Utf16Result clean = to_utf16("abc", "<bad>", level);
  EXPECT_EQ(clean.units, ascii_units("abc"));
  EXPECT_EQ(clean.replaced, 0);
}

// Runs of ASCII and of three-byte characters of every length around each
// kind of sequence, so that every word boundary of the fast paths meets
// each of them, and the string's end inside a sequence after every run.
TEST_P(UtfConvert, RunsAroundOtherSequences) {
  struct Piece {
    std::string utf8;
    Units utf16;
  };
  const Piece fillers[] = {{"a", {'a'}}, {"\xE3\x81\x82", {0x3042}}};
  const Piece others[] = {{"\xC3\xA9", {0x00E9}},
                          {"\xE4\xB8\x80", {0x4E00}},
                          {"\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
                          {"\xE3\x41\x81", {0x003F}},   // replaced
                          {"\xE3\x81\xC3", {0x003F}}};  // replaced, swallows a lead byte
  for (const Piece& before : fillers) {
    for (const Piece& after : fillers) {
      for (const Piece& other : others) {
        // No piece holds a genuine "?", so 003F marks exactly the replaced ones.
        const bool replaced = other.utf16 == Units{0x003F};
        for (int n_before = 0; n_before <= 17; ++n_before) {
          for (int n_after = 0; n_after <= 9; ++n_after) {
            SCOPED_TRACE(testing::Message()
                         << before.utf16[0] << " x" << n_before << ", " << other.utf16[0] << ", "
                         << after.utf16[0] << " x" << n_after);
            std::string utf8;
            Units utf16;
            for (int i = 0; i < n_before; ++i) utf8 += before.utf8;
            for (int i = 0; i < n_before; ++i) utf16.push_back(before.utf16[0]);
            utf8 += other.utf8;
            utf16.insert(utf16.end(), other.utf16.begin(), other.utf16.end());
            for (int i = 0; i < n_after; ++i) utf8 += after.utf8;
            for (int i = 0; i < n_after; ++i) utf16.push_back(after.utf16[0]);
            Utf16Result r16 = to_utf16(utf8, nullptr, GetParam());
            ASSERT_EQ(r16.units, utf16);
            ASSERT_EQ(r16.replaced, replaced ? 1 : 0);
            // A replaced piece cannot return to its original bytes, so only the others make the
            // round trip.
            if (!replaced) {
              ASSERT_EQ(to_utf8(utf16, nullptr, GetParam()).bytes, utf8);
            }
          }
        }
      }
    }
    for (int n = 0; n <= 17; ++n) {
      std::string run;
      for (int i = 0; i < n; ++i) run += before.utf8;
      ASSERT_EQ(to_utf16(run + "\xE3\x81", nullptr, GetParam()).ok, 0) << n;
      ASSERT_EQ(to_utf16(run + "\xC3", nullptr, GetParam()).ok, 0) << n;
      // Here text follows the stray byte when n is above 0, so the failure comes from the byte
      // itself and not from the string's end.
      ASSERT_EQ(to_utf16(run + "\x80" + run, nullptr, GetParam()).ok, 0) << n;
    }
  }
}

// Returns an empty string on any failure, which the caller must test for. Charset names that state
// the byte order keep a byte order mark out of the result.
std::string iconv_all(const char* to, const std::u32string& text) {
  iconv_t cd = iconv_open(to, "UTF-32LE");
  if (cd == reinterpret_cast<iconv_t>(-1)) return {};
  // Four bytes a character is the most that UTF-8 or UTF-16 needs, so one iconv call has room for
  // everything.
  std::string result(text.size() * 4, '\0');
  char* in = const_cast<char*>(reinterpret_cast<const char*>(text.data()));
  size_t in_left = text.size() * 4;
  char* o = result.data();
  size_t out_left = result.size();
  size_t rc = iconv(cd, &in, &in_left, &o, &out_left);
  // Closed before rc is examined, so the failure return does not leak the descriptor.
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1)) return {};
  // iconv lowers out_left by what it wrote; the unused tail is cut off here.
  result.resize(result.size() - out_left);
  return result;
}

// Every scalar value (but the two units utf16_to_utf8 refuses) converts as
// libc converts it, both ways, and valid UTF-8 survives the round trip.
TEST_P(UtfConvert, AgreesWithIconvOnEveryScalarValue) {
  // The UTF-16LE bytes are copied straight into uint16_t units below, which gives the right values
  // only on a little-endian host.
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "reference uses UTF-16LE");
  std::u32string text;
  // Starts at 1 because a 0 would end the strings handed to the converters.
  for (char32_t c = 1; c <= 0x10FFFF; ++c) {
    if ((c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF) continue;
    text.push_back(c);
  }
  std::string utf8 = iconv_all("UTF-8", text);
  std::string utf16_bytes = iconv_all("UTF-16LE", text);
  ASSERT_FALSE(utf8.empty());
  ASSERT_FALSE(utf16_bytes.empty());
  Units utf16(utf16_bytes.size() / 2);
  memcpy(utf16.data(), utf16_bytes.data(), utf16_bytes.size());

  Utf16Result r16 = to_utf16(utf8, nullptr, GetParam());
  ASSERT_EQ(r16.ok, 1);
  EXPECT_EQ(r16.replaced, 0);
  // Comparing inside EXPECT_TRUE keeps a failure from printing operands of more than a million
  // elements.
  EXPECT_TRUE(r16.units == utf16);
  Utf8Result r8 = to_utf8(r16.units, nullptr, GetParam());
  ASSERT_EQ(r8.ok, 1);
  EXPECT_EQ(r8.replaced, 0);
  EXPECT_TRUE(r8.bytes == utf8);
}

// googletest requires these suffixes to be unique within a suite and free of spaces and
// punctuation, so level_name must keep to that for any level added.
std::string param_name(const testing::TestParamInfo<SimdLevel>& info) {
  return level_name(info.param);
}

INSTANTIATE_TEST_SUITE_P(Levels, Utf16ToUtf8, testing::ValuesIn(levels_to_test()), param_name);
INSTANTIATE_TEST_SUITE_P(Levels, Utf8ToUtf16, testing::ValuesIn(levels_to_test()), param_name);
INSTANTIATE_TEST_SUITE_P(Levels, UtfConvert, testing::ValuesIn(levels_to_test()), param_name);

}  // namespace
