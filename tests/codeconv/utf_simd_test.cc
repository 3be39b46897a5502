// The SIMD kernels against the per-character loop: every level this
// processor runs gives the loop's answer (success, every unit or byte, the
// flag) on each kind of sequence placed at every offset of a kernel's
// block, on random mixes and random bytes and units, and with replacements
// that make the result grow between blocks.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tests/codeconv/utf_test_util.h"
#include "tests/support/skip_log.h"

namespace {

// Ends a UTF-8 input, so that its result can be compared past a 0 unit
// decoded from an overlong form: no sequence reaches past five ASCII
// bytes, so a result ends in U+FFFC and the 0 unit.
const std::string SENTINEL = "ZZZZZ\xEF\xBF\xBC";

const char* const REPLACEMENTS[] = {
    nullptr,  "", "<>", "<a replacement far longer than what it replaces, to grow>",
    "x\xC3y",  // malformed itself: becomes "x?"
    "\x80",    // does not convert: fails the UTF-8 conversions
};

struct Outcome {
  int ok = -1;
  int flag = -1;
  Units units;        // UTF-8 to UTF-16: through U+FFFC and the 0 unit, else to the first 0
  std::string bytes;  // UTF-16 to UTF-8
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << "ok " << o.ok << " flag " << o.flag << " units";
  for (uint16_t u : o.units) os << ' ' << std::hex << u;
  return os << " bytes " << testing::PrintToString(o.bytes);
}

Outcome from_utf8(SimdLevel level, const std::string& in, const char* rep) {
  Outcome o;
  uint16_t* out = nullptr;
  o.ok = utf8_to_utf16_by(level, in.c_str(), &out, rep, &o.flag);
  if (o.ok != 1) o.flag = 0;  // carries no meaning on failure
  bool sentinel = in.size() >= SENTINEL.size() &&
                  in.compare(in.size() - SENTINEL.size(), SENTINEL.size(), SENTINEL) == 0;
  for (size_t i = 0; out; ++i) {
    o.units.push_back(out[i]);
    if (out[i] == 0 && (!sentinel || (i > 0 && out[i - 1] == 0xFFFC))) break;
  }
  free(out);
  return o;
}

Outcome from_utf16(SimdLevel level, const Units& in, const char* rep) {
  Outcome o;
  char* out = nullptr;
  o.ok = utf16_to_utf8_by(level, ended(in).get(), &out, rep, &o.flag);
  if (o.ok != 1) o.flag = 0;
  if (out) o.bytes = out;
  free(out);
  return o;
}

// Each SIMD level against the loop on the UTF-8 in, with and without the
// sentinel after it, and on the UTF-16 units, with every replacement.
void expect_same(const std::string& utf8, const Units& units) {
  for (SimdLevel level : levels_to_test()) {
    if (level == SimdLevel::NONE) continue;
    SCOPED_TRACE(level_name(level));
    for (const char* rep : REPLACEMENTS) {
      SCOPED_TRACE(testing::Message() << "replacement " << (rep ? rep : "(none)"));
      for (const std::string& in : {utf8, utf8 + SENTINEL}) {
        ASSERT_EQ(from_utf8(level, in, rep), from_utf8(SimdLevel::NONE, in, rep))
            << testing::PrintToString(in);
      }
      ASSERT_EQ(from_utf16(level, units, rep), from_utf16(SimdLevel::NONE, units, rep))
          << testing::PrintToString(units);
    }
  }
}

// A sequence of every kind the kernels take, stop at or leave to the loop.
const char* const UTF8_PIECES[] = {
    "a",
    "\x7F",
    "\xC2\x80",
    "\xDF\xBF",
    "\xE0\xA0\x80",
    "\xE3\x81\x82",
    "\xEF\xBF\xBD",
    "\xC0\x80",              // overlong 0: an embedded 0 unit
    "\xE0\x80\x80",          // the same in three bytes
    "\xED\xA0\x80",          // an encoded surrogate passes
    "\xEF\xBF\xBF",          // U+FFFF passes
    "\xF0\x9F\x98\x80",      // four bytes: to the loop
    "\xF0\x80\x80\x80",      // overlong four bytes: wraps
    "\xF4\x90\x80\x80",      // above U+10FFFF: replaced
    "\xF8\x88\x80\x80\x80",  // five bytes: replaced
    "\xFC\x84\x80\x80\x80\x80",
    "\xC3\x41",      // bad second byte: replaced with it
    "\xE3\x41\x81",  // bad middle byte
    "\xE3\x81\x41",  // bad last byte
    "\xE3\x81\xC3",  // a lead byte where the last should be
    "\xC3\xE3\x81\x82",
    "\x80",  // stray continuation: fails
    "\xBF",
    "\xFE",
    "\xFF",
    "\xE3\x81",  // ends inside a sequence when last
    "\xC3",
};
const Units UNIT_PIECES[] = {
    {'a'},    {0x7F},   {0x80},           {0x7FF},          {0x800},          {0xD7FF},
    {0xE000}, {0xFFFD}, {0xD83D, 0xDE00}, {0xDBFF, 0xDFFF}, {0xD800, 0x0041}, {0xDBFF, 0xD800},
    {0xDC00},                      // lone low surrogate: fails
    {0xFFFE}, {0xFFFF}, {0xD800},  // a high surrogate before the 0 unit: fails when last
};

// Every piece after 0..17 fillers of each width and before up to 21 bytes
// of them, so that it meets every offset of a 16-byte (8-unit) block, the
// two bytes read after a block, and the end of the input.
TEST(UtfSimd, AgreesAroundEveryPieceAtEveryOffset) {
  if (utf_simd_level() == SimdLevel::NONE) VIMU_SKIP("no SIMD level on this processor");
  const std::pair<std::string, Units> fillers[] = {
      {"a", {'a'}}, {"\xC3\xA9", {0xE9}}, {"\xE3\x81\x82", {0x3042}}};
  for (const auto& [filler8, filler16] : fillers) {
    for (size_t piece = 0; piece < std::size(UTF8_PIECES); ++piece) {
      for (int before = 0; before <= 17; ++before) {
        for (int after = 0; after <= 20 / static_cast<int>(filler8.size()) + 1; ++after) {
          SCOPED_TRACE(testing::Message() << "piece " << piece << ", " << before << " before, "
                                          << after << " after, filler " << filler16[0]);
          std::string utf8;
          Units units;
          for (int i = 0; i < before; ++i) utf8 += filler8;
          for (int i = 0; i < before; ++i) units.push_back(filler16[0]);
          utf8 += UTF8_PIECES[piece];
          const Units& unit_piece = UNIT_PIECES[piece % std::size(UNIT_PIECES)];
          units.insert(units.end(), unit_piece.begin(), unit_piece.end());
          for (int i = 0; i < after; ++i) utf8 += filler8;
          for (int i = 0; i < after; ++i) units.push_back(filler16[0]);
          expect_same(utf8, units);
          if (HasFatalFailure()) return;
        }
      }
    }
  }
}

TEST(UtfSimd, AgreesOnRandomMixes) {
  if (utf_simd_level() == SimdLevel::NONE) VIMU_SKIP("no SIMD level on this processor");
  std::mt19937 rng(1402);
  for (int round = 0; round < 1500; ++round) {
    std::string utf8;
    Units units;
    int runs = static_cast<int>(rng() % 12);
    for (int r = 0; r < runs; ++r) {
      unsigned pick = rng() % 10;
      int n = static_cast<int>(rng() % 30);
      for (int i = 0; i < n; ++i) {
        if (pick < 4) {
          char c = static_cast<char>(' ' + rng() % 95);
          utf8 += c;
          units.push_back(static_cast<unsigned char>(c));
        } else if (pick < 8) {
          uint16_t u = static_cast<uint16_t>(0x3041 + rng() % 0x6000);
          utf8 += {static_cast<char>(0xE0 | (u >> 12)), static_cast<char>(0x80 | ((u >> 6) & 0x3F)),
                   static_cast<char>(0x80 | (u & 0x3F))};
          units.push_back(u);
        } else if (pick < 9) {
          uint16_t u = static_cast<uint16_t>(0x80 + rng() % 0x780);
          utf8 += {static_cast<char>(0xC0 | (u >> 6)), static_cast<char>(0x80 | (u & 0x3F))};
          units.push_back(u);
        }
      }
      if (pick == 9) {
        utf8 += UTF8_PIECES[rng() % std::size(UTF8_PIECES)];
        const Units& u = UNIT_PIECES[rng() % std::size(UNIT_PIECES)];
        units.insert(units.end(), u.begin(), u.end());
      }
    }
    SCOPED_TRACE(round);
    expect_same(utf8, units);
    if (HasFatalFailure()) return;
  }
}

// Random non-zero bytes, mostly continuations and first bytes, and random
// non-zero units, surrogates among them.
TEST(UtfSimd, AgreesOnRandomBytesAndUnits) {
  if (utf_simd_level() == SimdLevel::NONE) VIMU_SKIP("no SIMD level on this processor");
  std::mt19937 rng(1403);
  for (int round = 0; round < 3000; ++round) {
    std::string utf8;
    Units units;
    int n = static_cast<int>(rng() % 48);
    for (int i = 0; i < n; ++i) {
      utf8 += static_cast<char>(rng() % 3 == 0 ? 1 + rng() % 0x7F : 0x80 + rng() % 0x80);
      unsigned kind = rng() % 4;
      units.push_back(static_cast<uint16_t>(kind == 0   ? 1 + rng() % 0x7F
                                            : kind == 1 ? 0xD800 + rng() % 0x800
                                                        : 1 + rng() % 0xFFFF));
    }
    SCOPED_TRACE(round);
    expect_same(utf8, units);
    if (HasFatalFailure()) return;
  }
}

// Replacements far longer than what they replace, between runs long
// enough for the kernels: the result grows while they write whole vectors.
TEST(UtfSimd, AgreesWhileLongReplacementsGrowTheResult) {
  if (utf_simd_level() == SimdLevel::NONE) VIMU_SKIP("no SIMD level on this processor");
  std::string utf8;
  Units units;
  for (int i = 0; i < 300; ++i) {
    utf8 += std::string(static_cast<size_t>(i % 40), 'a') + "\xC3\x41" + "\xE3\x81\x82\xE3\x81\x84";
    units.insert(units.end(), static_cast<size_t>(i % 40), 'a');
    units.insert(units.end(), {0xD800, 0x41, 0x3042, 0x3044});
  }
  expect_same(utf8, units);
}

}  // namespace
