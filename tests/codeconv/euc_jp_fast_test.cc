// The EUC-JP fast paths against the general path they stand in for: the
// same answer (success, every unit or byte, the flag) on text built from
// pieces of every kind the two could read differently, placed at every
// offset of the ASCII copy's words, on random sequences of pieces and on
// random bytes and units, with and without replacements (one of which
// does not convert).
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "codeconv/euc_jp.h"
#include "codeconv/legacy_general.h"
#include "vimu/legacy.h"

namespace {

using Units = std::vector<uint16_t>;

const char* const REPLACEMENTS[] = {
    nullptr, "<>", "\xE3\x81\x82", "<a replacement far longer than what it replaces>",
    "\x80",  // does not convert: fails the conversions that need it
};

template <typename T>
struct Outcome {
  int ok = -1;
  int flag = -1;
  std::vector<T> text;
  bool operator==(const Outcome&) const = default;
};

template <typename T>
std::ostream& operator<<(std::ostream& os, const Outcome<T>& o) {
  os << "ok " << o.ok << " flag " << o.flag << " text";
  for (T t : o.text) os << ' ' << std::hex << static_cast<unsigned>(static_cast<uint16_t>(t));
  return os;
}

template <typename In, typename Out>
Outcome<Out> run(int (*convert)(const In*, Out**, const char*, int*), const In* src,
                 const char* replacement) {
  Outcome<Out> o;
  Out* out = nullptr;
  o.ok = convert(src, &out, replacement, &o.flag);
  if (o.ok != 1) o.flag = 0;  // carries no meaning on failure
  for (const Out* p = out; p && *p; ++p) o.text.push_back(*p);
  free(out);
  return o;
}

// Both directions of src (EUC-JP bytes, and units) by both paths, with
// every replacement; the first difference fails the test.
void expect_same(const std::string& euc, const Units& units) {
  Units ended(units);
  ended.push_back(0);
  for (const char* rep : REPLACEMENTS) {
    SCOPED_TRACE(testing::Message() << "replacement " << (rep ? rep : "(none)"));
    ASSERT_EQ(run(legacy_to_utf16, euc.c_str(), rep),
              run(legacy_to_utf16_general, euc.c_str(), rep))
        << testing::PrintToString(euc);
    ASSERT_EQ(run(utf16_to_legacy, ended.data(), rep),
              run(utf16_to_legacy_general, ended.data(), rep))
        << testing::PrintToString(units);
  }
}

// Pieces of EUC-JP and of UTF-16, each kind the fast paths cache, pass to
// the converter alone or hand back to the general path.
const char* const EUC_PIECES[] = {
    "a",
    "?",             // the substitution sign, genuine here
    "\xA4\xA2",      // hiragana
    "\xB0\xA1",      // kanji
    "\xA1\xC1",      // a code with more than one Unicode reading
    "\xA9\xA1",      // unassigned
    "\xFE\xFE",      // unassigned, last row
    "\x8E\xB1",      // half-width katakana
    "\x8E\xE0",      // 0x8E with a trail outside the katakana
    "\x8F\xA2\xAF",  // JIS X 0212
    "\x8F\xA1\xA1",  // JIS X 0212, unassigned
    "\x80",          // C1 control
    "\x9F",
    "\xA0\xA1",      // 0xA0 lead
    "\xFF\xA1",      // 0xFF lead
    "\xA4\x41",      // trail below 0xA1 (takes the 'A' with it)
    "\xA4\xA4\xA2",  // lead, then a whole character
    "\xA4",          // a lead with nothing after it: at the end, the string ends inside it
    "\x8F\xA2",
};
const Units UNIT_PIECES[] = {
    {'a'},
    {'?'},
    {0x3042},  // hiragana
    {0x4E9C},  // kanji
    {0x301C},  // wave dash
    {0xFF5E},  // fullwidth tilde
    {0x00A5},  // yen sign
    {0x203E},  // overline
    {0x20AC},  // no EUC-JP form
    {0x00E9},  // a three-byte form
    {0xFF71},  // half-width katakana
    {0x0080},  // C1 control
    {0xFEFF},  // no form; not a byte-order mark here
    {0xFFFD},
    {0xD83D, 0xDE00},  // a pair, no form
    {0xD83D, 0x0041},  // a broken pair, replaced whole
    {0xDC00},          // lone low surrogate: fails
    {0xFFFE},          // fails
    {0xD800},          // at the end, a high surrogate before the 0 unit
};

TEST(EucJpFastPath, ConvertsThisPlatformsEucJp) {
  const std::pair<const char*, bool> names[] = {
      {"EUC-JP//", true},          {"euc-jp", true},        {"EUCJP//", true},
      {"EUC-JP//TRANSLIT", false}, {"EUC-JISX0213", false}, {"SJIS//", false},
  };
  for (const auto& [name, expected] : names) EXPECT_EQ(is_euc_jp(name), expected) << name;
  // Without these the fast path never runs and the comparisons below
  // would hold the general path to itself.
  iconv_t from = iconv_open("UTF-16LE//", "EUC-JP//");
  iconv_t to = iconv_open("EUC-JP//", "UTF-16LE//");
  ASSERT_NE(from, reinterpret_cast<iconv_t>(-1));
  ASSERT_NE(to, reinterpret_cast<iconv_t>(-1));
  EXPECT_TRUE(euc_jp_decoder_passes_ascii(from));
  EXPECT_TRUE(euc_jp_encoder_passes_ascii(to));
  iconv_close(from);
  iconv_close(to);
}

// Each piece after 0..17 and before 0..9 ASCII characters or hiragana, so
// that it meets every offset of a word of the ASCII copy and the string's end.
TEST(EucJpFastPath, AgreesAroundEveryPieceAtEveryOffset) {
  for (int filler = 0; filler < 2; ++filler) {
    const std::string euc_filler = filler ? "\xA4\xAB" : "x";
    const Units unit_filler = filler ? Units{0x304B} : Units{'x'};
    for (size_t piece = 0; piece < std::size(EUC_PIECES); ++piece) {
      for (int before = 0; before <= 17; ++before) {
        for (int after = 0; after <= 9; ++after) {
          SCOPED_TRACE(testing::Message() << "piece " << piece << ", " << before << " before, "
                                          << after << " after, filler " << filler);
          std::string euc;
          Units units;
          for (int i = 0; i < before; ++i) euc += euc_filler;
          for (int i = 0; i < before; ++i)
            units.insert(units.end(), unit_filler.begin(), unit_filler.end());
          euc += EUC_PIECES[piece];
          const Units& unit_piece = UNIT_PIECES[piece % std::size(UNIT_PIECES)];
          units.insert(units.end(), unit_piece.begin(), unit_piece.end());
          for (int i = 0; i < after; ++i) euc += euc_filler;
          for (int i = 0; i < after; ++i)
            units.insert(units.end(), unit_filler.begin(), unit_filler.end());
          expect_same(euc, units);
          if (HasFatalFailure()) return;
        }
      }
    }
  }
}

TEST(EucJpFastPath, AgreesOnRandomSequencesOfPieces) {
  std::mt19937 rng(14);
  for (int round = 0; round < 3000; ++round) {
    std::string euc;
    Units units;
    int pieces = static_cast<int>(rng() % 24);
    for (int i = 0; i < pieces; ++i) {
      // Mostly text that converts, now and then something that does not.
      unsigned pick = rng() % 16;
      if (pick < 6) {
        int run = static_cast<int>(rng() % 20);
        for (int k = 0; k < run; ++k) {
          char c = static_cast<char>('0' + rng() % 75);
          euc += c;
          units.push_back(static_cast<unsigned char>(c));
        }
      } else if (pick < 12) {
        int run = static_cast<int>(rng() % 12);
        for (int k = 0; k < run; ++k) {
          unsigned lead = 0xB0 + rng() % 20, trail = 0xA1 + rng() % 94;
          euc += static_cast<char>(lead);
          euc += static_cast<char>(trail);
          units.push_back(static_cast<uint16_t>(0x4E00 + rng() % 0x5000));
        }
      } else {
        euc += EUC_PIECES[rng() % std::size(EUC_PIECES)];
        const Units& u = UNIT_PIECES[rng() % std::size(UNIT_PIECES)];
        units.insert(units.end(), u.begin(), u.end());
      }
    }
    SCOPED_TRACE(round);
    expect_same(euc, units);
    if (HasFatalFailure()) return;
  }
}

// Random non-zero bytes (mostly 0x80 and above) and random units: every
// kind of lead and trail, and units the caches have not met yet.
TEST(EucJpFastPath, AgreesOnRandomBytesAndUnits) {
  std::mt19937 rng(1414);
  for (int round = 0; round < 4000; ++round) {
    std::string euc;
    Units units;
    int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
      unsigned b = rng() % 4 == 0 ? 1 + rng() % 0x7F : 0x80 + rng() % 0x80;
      euc += static_cast<char>(b);
      unsigned u = rng() % 4 == 0 ? 1 + rng() % 0x7F : 1 + rng() % 0xFFFF;
      units.push_back(static_cast<uint16_t>(u));
    }
    SCOPED_TRACE(round);
    expect_same(euc, units);
    if (HasFatalFailure()) return;
  }
}

// Every two-byte code once, in rows, both ways: each cache entry is filled
// in a long run and read again in a second one.
TEST(EucJpFastPath, AgreesOnEveryTwoByteCode) {
  for (int pass = 0; pass < 2; ++pass) {
    for (unsigned lead : {0x8Eu, 0xA1u, 0xA4u, 0xA8u, 0xADu, 0xB0u, 0xCFu, 0xF4u, 0xF5u, 0xFEu}) {
      std::string euc;
      for (unsigned trail = 0xA1; trail <= 0xFE; ++trail) {
        euc += static_cast<char>(lead);
        euc += static_cast<char>(trail);
      }
      uint16_t* units = nullptr;
      if (legacy_to_utf16_general(euc.c_str(), &units, nullptr, nullptr) != 1) continue;
      Units u;
      for (uint16_t* p = units; *p; ++p) u.push_back(*p);
      free(units);
      SCOPED_TRACE(lead);
      expect_same(euc, u);
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
