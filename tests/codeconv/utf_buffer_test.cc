// The counted, buffer-out conversions of <vimu/utf_buffer.h>, by the
// per-character loop and every SIMD level this processor runs: they give
// what the 0-ended conversions give (units, bytes, flag, failure), say
// where input is malformed, take 0 as a character, never write past a
// buffer of any size, and their length functions size the output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/codeconv/utf_test_util.h"
#include "vimu/utf_buffer.h"

namespace {

class UtfBuffer : public testing::TestWithParam<SimdLevel> {};

struct Converted {
  size_t result = 0;
  size_t stop = 0;
  int replaced = -1;
  Units units;        // as many as written, or the whole output on failure
  std::string bytes;
};

// Into an output of exactly room elements (so that AddressSanitizer sees a
// store past it) followed by nothing.
Converted from_utf8(SimdLevel level, const std::string& in, size_t room) {
  Converted c;
  std::unique_ptr<uint16_t[]> out(new uint16_t[room ? room : 1]);
  std::fill_n(out.get(), room, 0xAAAA);
  c.result = utf8_to_utf16_buffer_by(level, in.data(), in.size(), room ? out.get() : nullptr,
                                     room, &c.stop, &c.replaced);
  c.units.assign(out.get(), out.get() + (c.result <= room ? c.result : room));
  return c;
}

Converted from_utf16(SimdLevel level, const Units& in, size_t room) {
  Converted c;
  std::unique_ptr<char[]> out(new char[room ? room : 1]);
  std::fill_n(out.get(), room, '\xAA');
  c.result = utf16_to_utf8_buffer_by(level, in.data(), in.size(), room ? out.get() : nullptr,
                                     room, &c.stop, &c.replaced);
  c.bytes.assign(out.get(), c.result <= room ? c.result : room);
  return c;
}

// Inputs of each kind the 0-ended conversions convert, replace or fail on.
const char* const UTF8_INPUTS[] = {
    "",
    "plain ascii text that is long enough for a kernel block or two, and more",
    "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE6\x96\x87\xE7\xAB\xA0 mixed \xC3\xA9t\xC3\xA9",
    "\x41\xF0\x9F\x98\x80\x42",
    "\xC3\x41 bad second byte",
    "\xF4\x90\x80\x80 above the range",
    "\xF8\x88\x80\x80\x80 five bytes",
    "abc\x80 stray continuation",
    "\xFE",
    "ends inside \xE3\x81",
    "overlong \xC0\xAF slash",
    "surrogate \xED\xA0\x80",
};

TEST_P(UtfBuffer, Utf8GivesWhatTheZeroEndedConversionGives) {
  for (const char* input : UTF8_INPUTS) {
    std::string in(input);
    SCOPED_TRACE(testing::PrintToString(in));
    Utf16Result want = to_utf16(in, nullptr, GetParam());
    Converted got = from_utf8(GetParam(), in, in.size());
    if (want.ok == 1) {
      EXPECT_EQ(got.result, want.units.size());
      EXPECT_EQ(got.units, want.units);
      EXPECT_EQ(got.replaced, want.replaced);
      EXPECT_EQ(got.stop, in.size());
    } else {
      EXPECT_EQ(got.result, VIMU_UTF_MALFORMED);
    }
  }
}

TEST_P(UtfBuffer, Utf16GivesWhatTheZeroEndedConversionGives) {
  const Units inputs[] = {
      {},
      ascii_units("plain ascii text that is long enough for a kernel block or two"),
      {0x65E5, 0x672C, 0x0020, 0x00E9, 0xD83D, 0xDE00, 0x0041},
      {0x0041, 0xD800, 0x0041, 0x0042},  // a broken pair is replaced
      {0x0041, 0xDC00},                  // lone low surrogate
      {0xFFFE},
      {0x0041, 0xD800},  // high surrogate last
  };
  for (const Units& in : inputs) {
    SCOPED_TRACE(testing::PrintToString(in));
    Utf8Result want = to_utf8(in, nullptr, GetParam());
    Converted got = from_utf16(GetParam(), in, 3 * in.size());
    if (want.ok == 1) {
      EXPECT_EQ(got.result, want.bytes.size());
      EXPECT_EQ(got.bytes, want.bytes);
      EXPECT_EQ(got.replaced, want.replaced);
      EXPECT_EQ(got.stop, in.size());
    } else {
      EXPECT_EQ(got.result, VIMU_UTF_MALFORMED);
    }
  }
}

// Where malformed input starts, after a stretch long enough for the kernels,
// and 0 as a character except where a 0-ended string would end.
TEST_P(UtfBuffer, SaysWhereInputIsMalformedAndTakesZeroAsACharacter) {
  const std::string run(40, 'a');
  const std::pair<std::string, size_t> utf8_cases[] = {
      {run + "\xC0\xAF", 40},
      {run + "\xE3\x81\x82\xED\xBF\xBF", 43},
      {run + "\xE3\x81", 40},
      {run + "\xE3\x00\x82", 40},  // 0 inside a sequence
      {run + "\xF8\x88\x80\x00\x80", 40},
      {std::string("\xBF", 1), 0},
  };
  for (const auto& [in, at] : utf8_cases) {
    SCOPED_TRACE(testing::PrintToString(in));
    Converted got = from_utf8(GetParam(), in, in.size());
    EXPECT_EQ(got.result, VIMU_UTF_MALFORMED);
    EXPECT_EQ(got.stop, at);
  }
  const Units zero_after_high = {'a', 'b', 0xD800, 0, 'c'};
  Converted bad = from_utf16(GetParam(), zero_after_high, 15);
  EXPECT_EQ(bad.result, VIMU_UTF_MALFORMED);
  EXPECT_EQ(bad.stop, 2u);

  std::string with_zeros = run + std::string("\0\xE3\x81\x82\0", 5) + run;
  Converted got = from_utf8(GetParam(), with_zeros, with_zeros.size());
  ASSERT_EQ(got.result, 83u);
  EXPECT_EQ(got.units[40], 0);
  EXPECT_EQ(got.units[41], 0x3042);
  EXPECT_EQ(got.units[42], 0);
  Units back(got.units);
  Converted again = from_utf16(GetParam(), back, 3 * back.size());
  EXPECT_EQ(again.bytes, with_zeros);
}

// Text of every kind, some of it replaced, into every output size from 0
// to past the need: the length function is enough, a smaller output gives
// VIMU_UTF_NO_ROOM holding the conversion of the input before *stop, and
// nothing is stored past the output.
TEST_P(UtfBuffer, FitsEveryOutputSizeAndTheLengthFunctionsSizeIt) {
  std::mt19937 rng(3301);
  const char* const pieces[] = {"a", "\xC3\xA9", "\xE3\x81\x82", "\xF0\x9F\x98\x80",
                                "\xC3\x41", "\xF4\x90\x80\x80"};
  for (int round = 0; round < 40; ++round) {
    std::string in;
    size_t n = rng() % 160;
    for (size_t i = 0; i < n; ++i) in += pieces[rng() % (round % 2 ? 6 : 4)];
    Utf16Result whole = to_utf16(in, nullptr, GetParam());
    ASSERT_EQ(whole.ok, 1);
    size_t need = vimu_utf_utf16_length_of_utf8(in.data(), in.size());
    EXPECT_GE(need, whole.units.size());
    if (!whole.replaced) {
      EXPECT_EQ(need, whole.units.size());
    }
    Utf8Result back = to_utf8(whole.units, nullptr, GetParam());
    size_t need_back = vimu_utf_utf8_length_of_utf16(whole.units.data(), whole.units.size());
    EXPECT_EQ(need_back, back.bytes.size());

    for (size_t room = 0; room <= need + 2; ++room) {
      SCOPED_TRACE(testing::Message() << "round " << round << ", room " << room);
      Converted got = from_utf8(GetParam(), in, room);
      if (room >= need) {
        ASSERT_EQ(got.units, whole.units);
        continue;
      }
      if (got.result != VIMU_UTF_NO_ROOM) {
        ASSERT_EQ(got.units, whole.units);  // replacements made it fit
        continue;
      }
      Utf16Result prefix = to_utf16(in.substr(0, got.stop), nullptr, GetParam());
      ASSERT_EQ(prefix.ok, 1);
      ASSERT_LE(prefix.units.size(), room);
      ASSERT_EQ(Units(got.units.begin(), got.units.begin() +
                                             static_cast<std::ptrdiff_t>(prefix.units.size())),
                prefix.units);
    }
    for (size_t room = 0; room <= need_back + 2; ++room) {
      SCOPED_TRACE(testing::Message() << "round " << round << ", bytes " << room);
      Converted got = from_utf16(GetParam(), whole.units, room);
      if (room >= need_back) {
        ASSERT_EQ(got.bytes, back.bytes);
      } else {
        ASSERT_EQ(got.result, VIMU_UTF_NO_ROOM);
        std::string prefix =
            to_utf8(Units(whole.units.begin(),
                          whole.units.begin() + static_cast<std::ptrdiff_t>(got.stop)))
                .bytes;
        ASSERT_LE(prefix.size(), room);
        ASSERT_EQ(got.bytes.substr(0, prefix.size()), prefix);
      }
    }
  }
}

// Each kind of sequence at every position of a short string (the masked
// kernels take a string of up to 64 bytes or units whole) and of the last
// stretch of a longer one, into an output of the worst case and of exactly
// what the loop writes: every level gives the loop's result, stop, flag
// and output.
TEST(UtfBufferLevels, AgreeWithTheLoopAtEveryPositionNearTheEnd) {
  const char* const pieces[] = {"a",          "\xC3\xA9",         "\xE3\x81\x82", "\xF0\x9F\x98\x80",
                                "\xC0\xAF",   "\xE0\x9F\xBF",     "\xED\xA0\x80", "\xC3\x41",
                                "\x80",       "\xE3\x81",         "\xF4\x90\x80\x80", "\0"};
  const Units unit_pieces[] = {{'a'},    {0xE9},   {0x3042}, {0xD83D, 0xDE00}, {0xD800, 'a'},
                               {0xDC00}, {0xFFFE}, {0xD800}, {0},              {0x7FF}};
  const std::pair<std::string, uint16_t> fillers[] = {{"a", 'a'}, {"\xE3\x81\x82", 0x3042}};
  for (const auto& [filler8, filler16] : fillers) {
    for (int before = 0; before <= 70; ++before) {
      for (int after = 0; after <= 2; ++after) {
        for (size_t piece = 0; piece < std::size(pieces); ++piece) {
          std::string in;
          for (int i = 0; i < before; ++i) in += filler8;
          in += piece + 1 == std::size(pieces) ? std::string(1, '\0') : std::string(pieces[piece]);
          for (int i = 0; i < after; ++i) in += filler8;
          Units units(static_cast<size_t>(before), filler16);
          const Units& unit_piece = unit_pieces[piece % std::size(unit_pieces)];
          units.insert(units.end(), unit_piece.begin(), unit_piece.end());
          units.insert(units.end(), static_cast<size_t>(after), filler16);
          SCOPED_TRACE(testing::Message() << "piece " << piece << ", " << before << " before, "
                                          << after << " after, filler " << filler16);
          Converted loop8 = from_utf8(SimdLevel::NONE, in, in.size());
          Converted loop16 = from_utf16(SimdLevel::NONE, units, 3 * units.size());
          for (SimdLevel level : levels_to_test()) {
            SCOPED_TRACE(level_name(level));
            for (size_t room : {in.size(), loop8.result}) {
              if (room > in.size()) continue;  // the loop failed
              Converted got = from_utf8(level, in, room);
              Converted want = from_utf8(SimdLevel::NONE, in, room);
              ASSERT_EQ(got.result, want.result);
              ASSERT_EQ(got.stop, want.stop);
              if (want.result == VIMU_UTF_MALFORMED) continue;  // output of no meaning
              ASSERT_EQ(got.units, want.units);
              ASSERT_EQ(got.replaced, want.replaced);
            }
            for (size_t room : {3 * units.size(), loop16.result}) {
              if (room > 3 * units.size()) continue;
              Converted got = from_utf16(level, units, room);
              Converted want = from_utf16(SimdLevel::NONE, units, room);
              ASSERT_EQ(got.result, want.result);
              ASSERT_EQ(got.stop, want.stop);
              if (want.result == VIMU_UTF_MALFORMED) continue;
              ASSERT_EQ(got.bytes, want.bytes);
              ASSERT_EQ(got.replaced, want.replaced);
            }
          }
        }
      }
    }
  }
}

// Strings of 1 to 70 units, ASCII alone or with one character past it at
// their end (the second half of a masked block for 33 units on), into
// every output size from 0 to past the need: every level gives the loop's
// result, stop and output, and stores nothing past the output.
TEST(UtfBufferLevels, ShortStringsFitEveryOutputSizeAsTheLoopDoes) {
  for (size_t n = 1; n <= 70; ++n) {
    for (bool wide_last : {false, true}) {
      std::string in(n - wide_last, 'a');
      Units units(n - wide_last, 'a');
      if (wide_last) {
        in += "\xE3\x81\x82";
        units.push_back(0x3042);
      }
      SCOPED_TRACE(testing::Message() << n << " units, last one wide: " << wide_last);
      for (SimdLevel level : levels_to_test()) {
        SCOPED_TRACE(level_name(level));
        for (size_t room = 0; room <= in.size() + 1; ++room) {
          SCOPED_TRACE(testing::Message() << "room " << room);
          // Where the output is too small, where the conversion stops is
          // the level's own; all before it is ASCII, a unit or byte each.
          Converted got = from_utf8(level, in, room);
          Converted want = from_utf8(SimdLevel::NONE, in, room);
          ASSERT_EQ(got.result, want.result);
          if (want.result == VIMU_UTF_NO_ROOM) {
            ASSERT_LE(got.stop, std::min(room, n - 1));
            ASSERT_EQ(Units(got.units.begin(), got.units.begin() + static_cast<std::ptrdiff_t>(got.stop)),
                      Units(got.stop, 'a'));
          } else {
            ASSERT_EQ(got.units, want.units);
          }
          Converted got_back = from_utf16(level, units, room);
          Converted want_back = from_utf16(SimdLevel::NONE, units, room);
          ASSERT_EQ(got_back.result, want_back.result);
          if (want_back.result == VIMU_UTF_NO_ROOM) {
            ASSERT_LE(got_back.stop, std::min(room, n - 1));
            ASSERT_EQ(got_back.bytes.substr(0, got_back.stop), std::string(got_back.stop, 'a'));
          } else {
            ASSERT_EQ(got_back.bytes, want_back.bytes);
          }
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, UtfBuffer, testing::ValuesIn(levels_to_test()),
                         [](const auto& info) { return level_name(info.param); });

TEST(UtfBufferArguments, NullWithALengthIsRefusedAndEmptyIsFine) {
  uint16_t units[4];
  char bytes[4];
  size_t stop = 7;
  EXPECT_EQ(vimu_utf_utf8_to_utf16(nullptr, 1, units, 4, &stop, nullptr), VIMU_UTF_NULL_ARGUMENT);
  EXPECT_EQ(stop, 0u);
  EXPECT_EQ(vimu_utf_utf8_to_utf16("a", 1, nullptr, 4, nullptr, nullptr),
            VIMU_UTF_NULL_ARGUMENT);
  EXPECT_EQ(vimu_utf_utf16_to_utf8(nullptr, 1, bytes, 4, nullptr, nullptr),
            VIMU_UTF_NULL_ARGUMENT);
  EXPECT_EQ(vimu_utf_utf8_to_utf16(nullptr, 0, nullptr, 0, nullptr, nullptr), 0u);
  EXPECT_EQ(vimu_utf_utf16_to_utf8(nullptr, 0, nullptr, 0, nullptr, nullptr), 0u);
  EXPECT_EQ(vimu_utf_utf16_length_of_utf8(nullptr, 0), 0u);
  EXPECT_EQ(vimu_utf_utf8_length_of_utf16(nullptr, 0), 0u);
  EXPECT_EQ(vimu_utf_utf8_to_utf16("a", 1, nullptr, 0, &stop, nullptr), VIMU_UTF_NO_ROOM);
  EXPECT_EQ(stop, 0u);
}

}  // namespace
