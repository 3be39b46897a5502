// The text conversions beside libc's iconv (and ICU and simdutf when they
// were found) on generated texts of about 64 KiB and 1 MiB each:
// - utf8_to_utf16 and utf16_to_utf8 on Japanese mixed with ASCII, pure
//   Japanese and pure ASCII; throughput in bytes of the UTF-8 text in both
//   directions, so that the figures of one text compare across directions;
// - legacy_to_utf16 and utf16_to_legacy (EUC-JP) on pure Japanese,
//   Japanese mixed with ASCII, and mostly ASCII with a few Japanese words;
//   throughput in bytes of the EUC-JP text in both directions.
// Every contender takes a 0-ended string, measures it (with its own length
// function where it has one, else as a C++ caller would), allocates the
// worst case of its result and converts, as the library does. After the
// runs a table gives each of the library's figures (the median when
// repeated) and its ratio to the others on the same text. The texts are made before
// any run, so that with --benchmark_min_time=0 (one conversion) a
// profiler's count of the conversion's own function is that conversion.
//
// Beside them, "buffer/...": the counted, buffer-out calls of
// <vimu/utf_buffer.h> against simdutf's validating calls in the same shape
// (length in, the caller's buffer of the worst case, count out), on ascii,
// japanese, mixed (ASCII words, about a fifth of the characters Japanese)
// and dictionary-like text (reading, word, tag and cost per line), 64 KiB
// and 1 MiB, both directions; and on short strings of 8 to 64 bytes, one
// call each, timed per call. Each iteration converts a text it has not
// just converted: many distinct texts of a kind, more than a branch
// predictor can learn, taken in turn.
#include <benchmark/benchmark.h>
#include <iconv.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "vimu/legacy.h"
#include "vimu/utf.h"
#include "vimu/utf_buffer.h"

#ifdef VIMU_BENCH_ICU
#include <unicode/ustring.h>
#endif
#ifdef VIMU_BENCH_SIMDUTF
#include <simdutf.h>
#endif

namespace {

// Each text in two sizes: one that stays in a core's caches and one that
// does not.
struct TextSize {
  const char* name;
  size_t bytes;
};
const TextSize TEXT_SIZES[] = {{"64KiB", 64 << 10}, {"1MiB", 1 << 20}};
constexpr int SIZES = std::size(TEXT_SIZES);

struct Text {
  std::string bytes;            // UTF-8 or EUC-JP, as the family says
  std::vector<uint16_t> utf16;  // the same text, with its 0 unit
};

void append_utf8(std::string& s, uint32_t c) {
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Hiragana, katakana, kanji and Japanese punctuation, roughly as prose has them.
uint32_t japanese_char(std::mt19937& rng) {
  static const uint32_t PUNCTUATION[] = {0x3001, 0x3002, 0x300C, 0x300D, 0x30FC};
  unsigned pick = rng() % 100;
  if (pick < 45) return 0x3041 + rng() % (0x3093 - 0x3041 + 1);
  if (pick < 60) return 0x30A1 + rng() % (0x30F6 - 0x30A1 + 1);
  if (pick < 93) return 0x4E00 + rng() % 0x5000;
  return PUNCTUATION[rng() % 5];
}

// The same mix in EUC-JP: hiragana (row 4), katakana (row 5), first-level
// kanji (rows 16 to 46, all assigned) and punctuation (row 1).
void append_euc_japanese(std::string& s, std::mt19937& rng) {
  static const unsigned char PUNCTUATION[][2] = {
      {0xA1, 0xA2}, {0xA1, 0xA3}, {0xA1, 0xD6}, {0xA1, 0xD7}, {0xA1, 0xBC}};
  unsigned pick = rng() % 100;
  unsigned char lead, trail;
  if (pick < 45) {
    lead = 0xA4, trail = static_cast<unsigned char>(0xA1 + rng() % 83);
  } else if (pick < 60) {
    lead = 0xA5, trail = static_cast<unsigned char>(0xA1 + rng() % 86);
  } else if (pick < 93) {
    lead = static_cast<unsigned char>(0xB0 + rng() % 31);
    trail = static_cast<unsigned char>(0xA1 + rng() % 94);
  } else {
    const unsigned char* p = PUNCTUATION[rng() % 5];
    lead = p[0], trail = p[1];
  }
  s += static_cast<char>(lead);
  s += static_cast<char>(trail);
}

char ascii_char(std::mt19937& rng) {
  static const char ASCII_POOL[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789    .,;:=/-_()\n";
  return ASCII_POOL[rng() % (sizeof ASCII_POOL - 1)];
}

// Runs of Japanese characters and of ASCII, their lengths drawn from the
// given ranges ({0, 0} leaves one kind out).
struct Mix {
  const char* name;
  int japanese_min, japanese_max;
  int ascii_min, ascii_max;
};

const Mix UTF_MIXES[] = {
    {"mixed", 4, 23, 2, 25},
    {"japanese", 64, 64, 0, 0},
    {"ascii", 0, 0, 64, 64},
};
const Mix EUC_MIXES[] = {
    {"japanese", 64, 64, 0, 0},
    {"mixed", 4, 23, 2, 25},
    // About 94 % ASCII: settings and messages with a few Japanese words.
    {"mostly_ascii", 1, 4, 20, 100},
};

// A fixed length draws nothing, so that the texts stay as they were.
int run_length(std::mt19937& rng, int min, int max) {
  if (min == max) return min;
  return min + static_cast<int>(rng() % static_cast<unsigned>(max - min + 1));
}

// append_japanese(s, rng, n) appends a run of n Japanese characters.
template <typename AppendJapanese>
std::string make_text(const Mix& mix, unsigned seed, size_t bytes, AppendJapanese append_japanese) {
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < bytes) {
    if (mix.japanese_max > 0) {
      append_japanese(s, rng, run_length(rng, mix.japanese_min, mix.japanese_max));
    }
    if (mix.ascii_max > 0) {
      int run = run_length(rng, mix.ascii_min, mix.ascii_max);
      for (int i = 0; i < run; ++i) s += ascii_char(rng);
    }
  }
  return s;
}

std::vector<uint16_t> owned_units(uint16_t* units) {
  std::vector<uint16_t> v;
  if (units) v.assign(units, units + utf16_length(units) + 1);
  free(units);
  return v;
}

// The texts of one mix by size, the seed the same for each size.
const Text& utf_text(int kind, int size) {
  static const std::vector<Text> texts = [] {
    std::vector<Text> t;
    unsigned seed = 20240501;
    for (const Mix& mix : UTF_MIXES) {
      for (const TextSize& text_size : TEXT_SIZES) {
        Text text;
        bool mixed = mix.ascii_max > 0 && mix.japanese_max > 0;
        text.bytes = make_text(mix, seed, text_size.bytes,
                               [mixed](std::string& s, std::mt19937& rng, int n) {
                                 for (int i = 0; i < n; ++i) append_utf8(s, japanese_char(rng));
                                 // Now and then a character outside the BMP.
                                 if (mixed && rng() % 50 == 0)
                                   append_utf8(s, 0x1F600 + rng() % 0x40);
                               });
        uint16_t* units = nullptr;
        utf8_to_utf16(text.bytes.c_str(), &units, nullptr, nullptr);
        text.utf16 = owned_units(units);
        t.push_back(std::move(text));
      }
      ++seed;
    }
    return t;
  }();
  return texts[kind * SIZES + size];
}

const Text& euc_text(int kind, int size) {
  static const std::vector<Text> texts = [] {
    std::vector<Text> t;
    unsigned seed = 20250301;
    for (const Mix& mix : EUC_MIXES) {
      for (const TextSize& text_size : TEXT_SIZES) {
        Text text;
        text.bytes =
            make_text(mix, seed, text_size.bytes, [](std::string& s, std::mt19937& rng, int n) {
              for (int i = 0; i < n; ++i) append_euc_japanese(s, rng);
            });
        uint16_t* units = nullptr;
        legacy_to_utf16(text.bytes.c_str(), &units, nullptr, nullptr);
        text.utf16 = owned_units(units);
        t.push_back(std::move(text));
      }
      ++seed;
    }
    return t;
  }();
  return texts[kind * SIZES + size];
}

// The UTF-16 of the library: host order, no byte-order mark.
const char* host_utf16() {
  return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? "UTF-16LE" : "UTF-16BE";
}

// One conversion through an open descriptor: in_bytes of in into a fresh
// buffer of out_bytes.
bool iconv_once(iconv_t cd, const void* in, size_t in_bytes, size_t out_bytes) {
  char* out = static_cast<char*>(malloc(out_bytes));
  if (!out) return false;
  char* ip = const_cast<char*>(static_cast<const char*>(in));
  char* op = out;
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  bool ok = iconv(cd, &ip, &in_bytes, &op, &out_bytes) != static_cast<size_t>(-1);
  benchmark::DoNotOptimize(out);
  free(out);
  return ok;
}

// A family of benchmarks: one direction on the texts of one kind.
struct Family {
  const char* direction;
  const Text& (*text)(int kind, int size);
  const Mix* mixes;
  int kinds;
};

// What one benchmark converts: a text of a family, by mix and size.
struct Input {
  const Family* family;
  int kind;
  int size;
  const Text& text() const { return family->text(kind, size); }
};

void count_bytes(benchmark::State& state, const Input& in) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(in.text().bytes.size()));
}

// The library's conversion from the family's bytes to UTF-16.
template <int (*convert)(const char*, uint16_t**, const char*, int*)>
void vimu_to_utf16(benchmark::State& state, const Input& in) {
  const char* src = in.text().bytes.c_str();
  for (auto _ : state) {
    uint16_t* out;
    if (!convert(src, &out, nullptr, nullptr)) state.SkipWithError("conversion failed");
    benchmark::DoNotOptimize(out);
    free(out);
  }
  count_bytes(state, in);
}

// The library's conversion from UTF-16 to the family's bytes.
template <int (*convert)(const uint16_t*, char**, const char*, int*)>
void vimu_from_utf16(benchmark::State& state, const Input& in) {
  const uint16_t* src = in.text().utf16.data();
  for (auto _ : state) {
    char* out;
    if (!convert(src, &out, nullptr, nullptr)) state.SkipWithError("conversion failed");
    benchmark::DoNotOptimize(out);
    free(out);
  }
  count_bytes(state, in);
}

// iconv from charset to UTF-16 with the library's worst case of units_per_byte.
template <const char* charset, size_t units_per_byte>
void iconv_to_utf16(benchmark::State& state, const Input& in) {
  iconv_t cd = iconv_open(host_utf16(), charset);
  if (cd == reinterpret_cast<iconv_t>(-1)) return state.SkipWithError("iconv_open failed");
  const char* src = in.text().bytes.c_str();
  for (auto _ : state) {
    size_t n = strlen(src);
    if (!iconv_once(cd, src, n, (units_per_byte * n + 1) * 2)) state.SkipWithError("iconv failed");
  }
  iconv_close(cd);
  count_bytes(state, in);
}

// iconv from UTF-16 to charset with the library's worst case of bytes_per_unit.
template <const char* charset, size_t bytes_per_unit>
void iconv_from_utf16(benchmark::State& state, const Input& in) {
  iconv_t cd = iconv_open(charset, host_utf16());
  if (cd == reinterpret_cast<iconv_t>(-1)) return state.SkipWithError("iconv_open failed");
  const uint16_t* src = in.text().utf16.data();
  for (auto _ : state) {
    size_t n = static_cast<size_t>(utf16_length(src));
    if (!iconv_once(cd, src, n * 2, bytes_per_unit * n + 1)) state.SkipWithError("iconv failed");
  }
  iconv_close(cd);
  count_bytes(state, in);
}

constexpr char UTF8[] = "UTF-8";
constexpr char EUC_JP[] = "EUC-JP";

#ifdef VIMU_BENCH_ICU
void icu_utf8_to_utf16(benchmark::State& state, const Input& in) {
  const char* src = in.text().bytes.c_str();
  for (auto _ : state) {
    size_t n = strlen(src);
    int32_t capacity = static_cast<int32_t>(2 * n + 1);
    auto* out = static_cast<UChar*>(malloc(capacity * sizeof(UChar)));
    UErrorCode err = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8(out, capacity, &length, src, static_cast<int32_t>(n), &err);
    if (U_FAILURE(err)) state.SkipWithError("ICU failed");
    benchmark::DoNotOptimize(out);
    free(out);
  }
  count_bytes(state, in);
}

void icu_utf16_to_utf8(benchmark::State& state, const Input& in) {
  const auto* src = reinterpret_cast<const UChar*>(in.text().utf16.data());
  for (auto _ : state) {
    int32_t n = u_strlen(src);
    int32_t capacity = 4 * n + 1;
    auto* out = static_cast<char*>(malloc(capacity));
    UErrorCode err = U_ZERO_ERROR;
    int32_t length = 0;
    u_strToUTF8(out, capacity, &length, src, n, &err);
    if (U_FAILURE(err)) state.SkipWithError("ICU failed");
    benchmark::DoNotOptimize(out);
    free(out);
  }
  count_bytes(state, in);
}
#endif

#ifdef VIMU_BENCH_SIMDUTF
// simdutf has no length function for 0-ended UTF-16: a C++ caller's.
void simdutf_utf8_to_utf16(benchmark::State& state, const Input& in) {
  const char* src = in.text().bytes.c_str();
  for (auto _ : state) {
    size_t n = strlen(src);
    auto* out = static_cast<char16_t*>(malloc((2 * n + 1) * sizeof(char16_t)));
    size_t length = simdutf::convert_utf8_to_utf16(src, n, out);
    if (length == 0 && n != 0) state.SkipWithError("simdutf failed");
    out[length] = 0;
    benchmark::DoNotOptimize(out);
    free(out);
  }
  count_bytes(state, in);
}

void simdutf_utf16_to_utf8(benchmark::State& state, const Input& in) {
  const auto* src = reinterpret_cast<const char16_t*>(in.text().utf16.data());
  for (auto _ : state) {
    size_t n = std::char_traits<char16_t>::length(src);
    auto* out = static_cast<char*>(malloc(4 * n + 1));
    size_t length = simdutf::convert_utf16_to_utf8(src, n, out);
    if (length == 0 && n != 0) state.SkipWithError("simdutf failed");
    out[length] = 0;
    benchmark::DoNotOptimize(out);
    free(out);
  }
  count_bytes(state, in);
}
#endif

// --- The buffer calls against their peer in its own shape ---

// Japanese words as a dictionary or prose has them: kanji, now and then
// katakana, with a hiragana ending.
void append_japanese_word(std::string& s, std::mt19937& rng, int chars) {
  for (int i = 0; i < chars; ++i) {
    unsigned pick = rng() % 10;
    uint32_t c = pick < 6   ? 0x4E00 + rng() % 0x5000
                 : pick < 8 ? 0x30A1 + rng() % (0x30F6 - 0x30A1 + 1)
                            : 0x3041 + rng() % (0x3093 - 0x3041 + 1);
    append_utf8(s, c);
  }
}

void append_ascii_word(std::string& s, std::mt19937& rng) {
  static const char LETTERS[] = "etaoinshrdlucmfwypvbgkqjxz";
  int n = 2 + static_cast<int>(rng() % 8);
  for (int i = 0; i < n; ++i) s += LETTERS[std::min<unsigned>(rng() % 26, rng() % 26)];
}

// Text of kind (0 ascii, 1 japanese, 2 mixed, 3 dictionary) of at least
// bytes bytes, cut back to whole characters at bytes.
std::string buffer_text(int kind, unsigned seed, size_t bytes) {
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < bytes + 16) {
    switch (kind) {
      case 0:
        append_ascii_word(s, rng);
        s += rng() % 12 == 0 ? ", " : " ";
        break;
      case 1:
        for (int i = 0; i < 20; ++i) append_utf8(s, japanese_char(rng));
        break;
      case 2:
        // About 42 % of the words Japanese, of 1 to 4 characters: a fifth of
        // the characters, spaces counted.
        if (rng() % 100 < 42) {
          append_japanese_word(s, rng, 1 + static_cast<int>(rng() % 4));
        } else {
          append_ascii_word(s, rng);
        }
        s += ' ';
        break;
      default: {
        // reading <tab> word <tab> tag and cost
        int reading = 2 + static_cast<int>(rng() % 6);
        for (int i = 0; i < reading; ++i) append_utf8(s, 0x3041 + rng() % (0x3093 - 0x3041 + 1));
        s += '\t';
        append_japanese_word(s, rng, 1 + static_cast<int>(rng() % 4));
        s += "\t#T" + std::to_string(rng() % 40) + "*" + std::to_string(100 + rng() % 900) + "\n";
        break;
      }
    }
  }
  size_t cut = bytes;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  s.resize(cut);
  return s;
}

const char* const BUFFER_KINDS[] = {"ascii", "japanese", "mixed", "dictionary"};
constexpr int BUFFER_KIND_COUNT = std::size(BUFFER_KINDS);
// Bytes of distinct text per kind and size: far more than a branch
// predictor learns, and no text met again within a repetition's start.
constexpr size_t BUFFER_POOL_BYTES = 8 << 20;

// Distinct texts of one kind and size in both forms.
struct TextPool {
  std::vector<std::string> utf8;
  std::vector<std::vector<uint16_t>> utf16;
  size_t max_bytes = 0;
  size_t max_units = 0;
};

TextPool make_pool(int kind, size_t bytes, size_t count, unsigned seed) {
  TextPool pool;
  for (size_t i = 0; i < count; ++i) {
    std::string text = buffer_text(kind, seed + static_cast<unsigned>(i), bytes);
    std::vector<uint16_t> units(text.size());
    size_t n = vimu_utf_utf8_to_utf16(text.data(), text.size(), units.data(), units.size(),
                                      nullptr, nullptr);
    units.resize(n);
    pool.max_bytes = std::max(pool.max_bytes, text.size());
    pool.max_units = std::max(pool.max_units, units.size());
    pool.utf8.push_back(std::move(text));
    pool.utf16.push_back(std::move(units));
  }
  return pool;
}

// Short strings: lengths of 8, 16, 32 and 64 bytes, cut to whole
// characters; 8192 of each kind and length, too many for a branch
// predictor to learn and few enough to stay in the caches (from the
// memory, a call's time would be that of its cache misses).
const size_t SHORT_LENGTHS[] = {8, 16, 32, 64};
constexpr int SHORT_LENGTH_COUNT = std::size(SHORT_LENGTHS);
constexpr size_t SHORT_POOL_COUNT = 1 << 13;

// size: 0 and 1 the text sizes, 2 on the short strings of SHORT_LENGTHS.
const TextPool& buffer_pool(int kind, int size) {
  static const std::vector<TextPool> pools = [] {
    std::vector<TextPool> p;
    for (int kind = 0; kind < BUFFER_KIND_COUNT; ++kind) {
      unsigned seed = 20270105 + 100000u * static_cast<unsigned>(kind);
      for (const TextSize& text_size : TEXT_SIZES) {
        p.push_back(make_pool(kind, text_size.bytes, BUFFER_POOL_BYTES / text_size.bytes, seed));
        seed += 10000;
      }
      for (size_t length : SHORT_LENGTHS) {
        p.push_back(make_pool(kind, length, SHORT_POOL_COUNT, seed));
        seed += 10000 + SHORT_POOL_COUNT;
      }
    }
    return p;
  }();
  return pools[kind * (SIZES + SHORT_LENGTH_COUNT) + size];
}

// The share of Japanese characters (those past U+3000) in a text.
double japanese_share(const std::vector<uint16_t>& units) {
  size_t japanese = 0;
  for (uint16_t u : units) japanese += u >= 0x3000;
  return units.empty() ? 0 : static_cast<double>(japanese) / static_cast<double>(units.size());
}

struct BufferInput {
  int kind;
  int size;  // 0, 1: TEXT_SIZES; 2 on: SHORT_LENGTHS
  const TextPool& pool() const { return buffer_pool(kind, size); }
};

template <typename Convert>
void utf8_to_utf16_pool(benchmark::State& state, const BufferInput& in, Convert convert) {
  const TextPool& pool = in.pool();
  std::vector<uint16_t> out(pool.max_bytes + 1);
  size_t next = 0;
  size_t converted = 0;
  for (auto _ : state) {
    const std::string& text = pool.utf8[next];
    size_t units = pool.utf16[next].size();
    next = next + 1 == pool.utf8.size() ? 0 : next + 1;
    size_t n = convert(text.data(), text.size(), out.data(), out.size());
    if (n != units) state.SkipWithError("conversion failed");
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
    converted += text.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(converted));
}

template <typename Convert>
void utf16_to_utf8_pool(benchmark::State& state, const BufferInput& in, Convert convert) {
  const TextPool& pool = in.pool();
  std::vector<char> out(3 * pool.max_units + 1);
  size_t next = 0;
  size_t converted = 0;
  for (auto _ : state) {
    const std::vector<uint16_t>& units = pool.utf16[next];
    size_t bytes = pool.utf8[next].size();
    next = next + 1 == pool.utf16.size() ? 0 : next + 1;
    size_t n = convert(units.data(), units.size(), out.data(), out.size());
    if (n != bytes) state.SkipWithError("conversion failed");
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
    converted += bytes;
  }
  state.SetBytesProcessed(static_cast<int64_t>(converted));
}

void vimu_buffer_utf8_to_utf16(benchmark::State& state, const BufferInput& in) {
  utf8_to_utf16_pool(state, in, [](const char* src, size_t len, uint16_t* dst, size_t room) {
    return vimu_utf_utf8_to_utf16(src, len, dst, room, nullptr, nullptr);
  });
}

void vimu_buffer_utf16_to_utf8(benchmark::State& state, const BufferInput& in) {
  utf16_to_utf8_pool(state, in, [](const uint16_t* src, size_t len, char* dst, size_t room) {
    return vimu_utf_utf16_to_utf8(src, len, dst, room, nullptr, nullptr);
  });
}

#ifdef VIMU_BENCH_SIMDUTF
// simdutf's validating calls; it takes no output size, the buffer holds
// the worst case.
void simdutf_buffer_utf8_to_utf16(benchmark::State& state, const BufferInput& in) {
  utf8_to_utf16_pool(state, in, [](const char* src, size_t len, uint16_t* dst, size_t) {
    return simdutf::convert_utf8_to_utf16(src, len, reinterpret_cast<char16_t*>(dst));
  });
}

void simdutf_buffer_utf16_to_utf8(benchmark::State& state, const BufferInput& in) {
  utf16_to_utf8_pool(state, in, [](const uint16_t* src, size_t len, char* dst, size_t) {
    return simdutf::convert_utf16_to_utf8(reinterpret_cast<const char16_t*>(src), len, dst);
  });
}
#endif

using BufferFn = void (*)(benchmark::State&, const BufferInput&);
struct BufferContender {
  const char* direction;
  const char* name;
  BufferFn fn;
};
// The library's first in each direction.
const BufferContender BUFFER_CONTENDERS[] = {
    {"utf8_to_utf16", "vimu", vimu_buffer_utf8_to_utf16},
#ifdef VIMU_BENCH_SIMDUTF
    {"utf8_to_utf16", "simdutf", simdutf_buffer_utf8_to_utf16},
#endif
    {"utf16_to_utf8", "vimu", vimu_buffer_utf16_to_utf8},
#ifdef VIMU_BENCH_SIMDUTF
    {"utf16_to_utf8", "simdutf", simdutf_buffer_utf16_to_utf8},
#endif
};
const char* const BUFFER_DIRECTIONS[] = {"utf8_to_utf16", "utf16_to_utf8"};

std::string buffer_size_name(int size) {
  if (size < SIZES) return TEXT_SIZES[size].name;
  return "short" + std::to_string(SHORT_LENGTHS[size - SIZES]);
}

std::string buffer_stem(const char* direction, int kind, int size) {
  return std::string("buffer/") + direction + "/" + BUFFER_KINDS[kind] + "/" +
         buffer_size_name(size) + "/";
}

const Family FAMILIES[] = {
    {"utf8_to_utf16", utf_text, UTF_MIXES, std::size(UTF_MIXES)},
    {"utf16_to_utf8", utf_text, UTF_MIXES, std::size(UTF_MIXES)},
    {"euc_to_utf16", euc_text, EUC_MIXES, std::size(EUC_MIXES)},
    {"utf16_to_euc", euc_text, EUC_MIXES, std::size(EUC_MIXES)},
};

using BenchFn = void (*)(benchmark::State&, const Input&);

struct Contender {
  const char* direction;
  const char* name;
  BenchFn fn;
};

// The library's first in each direction: the table compares the others to it.
const Contender CONTENDERS[] = {
    {"utf8_to_utf16", "vimu", vimu_to_utf16<utf8_to_utf16>},
    {"utf8_to_utf16", "iconv", iconv_to_utf16<UTF8, 2>},
#ifdef VIMU_BENCH_ICU
    {"utf8_to_utf16", "icu", icu_utf8_to_utf16},
#endif
#ifdef VIMU_BENCH_SIMDUTF
    {"utf8_to_utf16", "simdutf", simdutf_utf8_to_utf16},
#endif
    {"utf16_to_utf8", "vimu", vimu_from_utf16<utf16_to_utf8>},
    {"utf16_to_utf8", "iconv", iconv_from_utf16<UTF8, 4>},
#ifdef VIMU_BENCH_ICU
    {"utf16_to_utf8", "icu", icu_utf16_to_utf8},
#endif
#ifdef VIMU_BENCH_SIMDUTF
    {"utf16_to_utf8", "simdutf", simdutf_utf16_to_utf8},
#endif
    {"euc_to_utf16", "vimu", vimu_to_utf16<legacy_to_utf16>},
    {"euc_to_utf16", "iconv", iconv_to_utf16<EUC_JP, 2>},
    {"utf16_to_euc", "vimu", vimu_from_utf16<utf16_to_legacy>},
    {"utf16_to_euc", "iconv", iconv_from_utf16<EUC_JP, 3>},
};

// The least time of a benchmark's repetitions is the least disturbed by
// other load on the machine.
void add_min_statistic(benchmark::internal::Benchmark* b) {
  b->ComputeStatistics("min", [](const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
  });
}

// Registered text by text so that the contenders on one input stand together.
void register_benchmarks() {
  for (const char* direction : BUFFER_DIRECTIONS) {
    for (int kind = 0; kind < BUFFER_KIND_COUNT; ++kind) {
      for (int size = 0; size < SIZES + SHORT_LENGTH_COUNT; ++size) {
        for (const BufferContender& c : BUFFER_CONTENDERS) {
          if (strcmp(c.direction, direction) != 0) continue;
          std::string name = buffer_stem(direction, kind, size) + c.name;
          auto* b = benchmark::RegisterBenchmark(name.c_str(), c.fn, BufferInput{kind, size});
          b->Unit(size < SIZES ? benchmark::kMicrosecond : benchmark::kNanosecond);
          add_min_statistic(b);
        }
      }
    }
  }
  for (const Family& f : FAMILIES) {
    for (int kind = 0; kind < f.kinds; ++kind) {
      for (int size = 0; size < SIZES; ++size) {
        for (const Contender& c : CONTENDERS) {
          if (strcmp(c.direction, f.direction) != 0) continue;
          std::string name = std::string(f.direction) + "/" + f.mixes[kind].name + "/" +
                             TEXT_SIZES[size].name + "/" + c.name;
          auto* b = benchmark::RegisterBenchmark(name.c_str(), c.fn, Input{&f, kind, size});
          b->Unit(benchmark::kMicrosecond);
          add_min_statistic(b);
        }
      }
    }
  }
}

// One figure of a table.
std::string cell(const char* format, double value) {
  char text[32];
  snprintf(text, sizeof text, format, value);
  return text;
}

// The console report, keeping each benchmark's throughput: the median of
// its repetitions, or its only run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal.
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      if (!median && !single) continue;
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) throughput_[run.run_name.function_name] = it->second.value;
      if (run.iterations > 0) {
        per_call_[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
  }

  // Per direction and text: the library's MB/s and its ratio to each other.
  void print_ratios() const {
    printf("\n| conversion | text | size | vimu MB/s | against |\n|---|---|---|---:|---|\n");
    for (const Family& f : FAMILIES) {
      for (int kind = 0; kind < f.kinds * SIZES; ++kind) {
        const char* mix = f.mixes[kind / SIZES].name;
        const char* size = TEXT_SIZES[kind % SIZES].name;
        std::string stem = std::string(f.direction) + "/" + mix + "/" + size + "/";
        auto ours = throughput_.find(stem + "vimu");
        if (ours == throughput_.end()) continue;
        std::string against;
        for (const Contender& c : CONTENDERS) {
          if (strcmp(c.direction, f.direction) != 0 || strcmp(c.name, "vimu") == 0) continue;
          auto theirs = throughput_.find(stem + c.name);
          if (theirs == throughput_.end() || theirs->second <= 0) continue;
          char cell[64];
          snprintf(cell, sizeof cell, "%s%s %.2f (%.0f MB/s)", against.empty() ? "" : ", ", c.name,
                   ours->second / theirs->second, theirs->second / 1e6);
          against += cell;
        }
        printf("| %s | %s | %s | %.0f | %s |\n", f.direction, mix, size, ours->second / 1e6,
               against.c_str());
      }
    }
  }

  // The buffer calls: MB/s of the UTF-8 text (ns a call for the short
  // strings), and the peer's time over the library's: above 1, the
  // library is faster.
  void print_buffer_ratios() const {
    printf("\nbuffer calls, mixed text: %.0f %% of the characters Japanese\n",
           100 * japanese_share(buffer_pool(2, 1).utf16[0]));
    printf("| conversion | text | size | vimu | simdutf | simdutf time / vimu time |\n"
           "|---|---|---|---:|---:|---:|\n");
    for (const char* direction : BUFFER_DIRECTIONS) {
      for (int kind = 0; kind < BUFFER_KIND_COUNT; ++kind) {
        for (int size = 0; size < SIZES + SHORT_LENGTH_COUNT; ++size) {
          std::string stem = buffer_stem(direction, kind, size);
          auto ours = throughput_.find(stem + "vimu");
          if (ours == throughput_.end()) continue;
          auto theirs = throughput_.find(stem + "simdutf");
          std::string mine, peer = "-", ratio = "-";
          if (size < SIZES) {
            mine = cell("%.0f MB/s", ours->second / 1e6);
            if (theirs != throughput_.end() && theirs->second > 0) {
              peer = cell("%.0f MB/s", theirs->second / 1e6);
              ratio = cell("%.2f", ours->second / theirs->second);
            }
          } else {
            double our_ns = per_call_.at(stem + "vimu");
            mine = cell("%.1f ns", our_ns);
            auto their_ns = per_call_.find(stem + "simdutf");
            if (their_ns != per_call_.end()) {
              peer = cell("%.1f ns", their_ns->second);
              ratio = cell("%.2f", their_ns->second / our_ns);
            }
          }
          printf("| %s | %s | %s | %s | %s | %s |\n", direction, BUFFER_KINDS[kind],
                 buffer_size_name(size).c_str(), mine.c_str(), peer.c_str(), ratio.c_str());
        }
      }
    }
  }

 private:
  std::map<std::string, double> throughput_;
  std::map<std::string, double> per_call_;  // ns a call
};

}  // namespace

int main(int argc, char** argv) {
  // Texts first, so that no run (nor a profile of one) pays for making them.
  utf_text(0, 0);
  euc_text(0, 0);
  buffer_pool(0, 0);
#ifdef VIMU_BENCH_SIMDUTF
  printf("simdutf %s, its %s kernels\n", SIMDUTF_VERSION,
         std::string(simdutf::get_active_implementation()->name()).c_str());
#else
  printf("simdutf is absent: the buffer calls are measured alone (see bench/CMakeLists.txt)\n");
#endif
  register_benchmarks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  reporter.print_buffer_ratios();
  benchmark::Shutdown();
  return 0;
}
