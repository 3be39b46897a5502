// The SIMD kernels against the per-character loop: every level this
// processor runs gives the loop's answer (success, every unit or byte, the
// flag) on each kind of sequence placed at every offset of a kernel's
// block, on random mixes and random bytes and units, and with replacements
// that make the result grow between blocks.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tests/codeconv/utf_test_util.h"
#include "tests/support/skip_log.h"

namespace {

const char* const REPLACEMENTS[] = {
    nullptr,  "", "<>", "<a replacement far longer than what it replaces, to grow>",
    "x\xC3y",  // malformed itself: becomes "x?"
    "\x80",    // does not convert: fails the UTF-8 conversions
};

struct Outcome {
  int ok = -1;
  int flag = -1;
  Units units;        // UTF-8 to UTF-16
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
  if (out) o.units.assign(out, out + utf16_length(out));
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

// Each SIMD level against the loop on the UTF-8 in and on the UTF-16
// units, with every replacement (with all_replacements false, with none and
// the long one: where a piece lies matters to the kernels, not what
// replaces it).
void expect_same(const std::string& utf8, const Units& units, bool all_replacements = true) {
  for (const char* rep : REPLACEMENTS) {
    if (!all_replacements && rep != REPLACEMENTS[0] && rep != REPLACEMENTS[3]) continue;
    SCOPED_TRACE(testing::Message() << "replacement " << (rep ? rep : "(none)"));
    const Outcome loop8 = from_utf8(SimdLevel::NONE, utf8, rep);
    const Outcome loop16 = from_utf16(SimdLevel::NONE, units, rep);
    for (SimdLevel level : levels_to_test()) {
      if (level == SimdLevel::NONE) continue;
      SCOPED_TRACE(level_name(level));
      ASSERT_EQ(from_utf8(level, utf8, rep), loop8) << testing::PrintToString(utf8);
      ASSERT_EQ(from_utf16(level, units, rep), loop16) << testing::PrintToString(units);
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
    "\xC0\xAF",              // overlong forms fail
    "\xC1\xBF",
    "\xE0\x80\x80",
    "\xE0\x9F\xBF",
    "\xED\xA0\x80",          // encoded surrogates fail
    "\xED\xBF\xBF",
    "\xED\x9F\xBF",          // the last value before them passes
    "\xEF\xBF\xBF",          // U+FFFF passes
    "\xF0\x9F\x98\x80",      // four bytes: to the loop
    "\xF0\x80\x80\x80",      // overlong four bytes fail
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

// Every piece after 0..65 fillers of each width and before up to 69 bytes
// of them, so that it meets every offset of a 16-, 32- and 64-byte (8-,
// 16- and 32-unit) block, the two bytes read after a block, and the end of
// the input.
TEST(UtfSimd, AgreesAroundEveryPieceAtEveryOffset) {
  if (utf_simd_level() == SimdLevel::NONE) VIMU_SKIP("no SIMD level on this processor");
  const std::pair<std::string, Units> fillers[] = {
      {"a", {'a'}}, {"\xC3\xA9", {0xE9}}, {"\xE3\x81\x82", {0x3042}}};
  for (const auto& [filler8, filler16] : fillers) {
    for (size_t piece = 0; piece < std::size(UTF8_PIECES); ++piece) {
      for (int before = 0; before <= 65; ++before) {
        for (int after = 0; after <= 68 / static_cast<int>(filler8.size()) + 1; ++after) {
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
          expect_same(utf8, units, false);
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
    int n = static_cast<int>(rng() % 136);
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

// The count stops at the first 0 unit wherever it lies in an aligned vector
// and however the string starts, with non-zero units and another 0 after it;
// and a string whose 0 unit is the last of a page, the next page unreadable,
// is counted without a fault.
TEST(UtfSimd, CountsUnitsToTheFirstZeroWithinItsPage) {
  const long page = sysconf(_SC_PAGESIZE);
  ASSERT_GT(page, 0);
  const size_t page_units = static_cast<size_t>(page) / 2;
  void* map = mmap(nullptr, 2 * static_cast<size_t>(page), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  ASSERT_EQ(mprotect(static_cast<char*>(map) + page, static_cast<size_t>(page), PROT_NONE), 0);
  auto* units = static_cast<uint16_t*>(map);
  for (SimdLevel level : levels_to_test()) {
    SCOPED_TRACE(level_name(level));
    for (size_t start = 0; start < 40; ++start) {
      for (size_t length = 0; length < 160; ++length) {
        for (size_t i = 0; i < 256; ++i) units[i] = static_cast<uint16_t>(0x8001 + i);
        units[start + length] = 0;
        units[start + length + 7] = 0;
        ASSERT_EQ(utf16_units(level, units + start), length) << "start " << start;
      }
    }
    for (size_t i = 0; i < page_units; ++i) units[i] = 0x3042;
    units[page_units - 1] = 0;
    for (size_t length = 0; length < 300; ++length) {
      ASSERT_EQ(utf16_units(level, units + page_units - 1 - length), length);
    }
  }
  munmap(map, 2 * static_cast<size_t>(page));
}

}  // namespace
