// utf8_to_utf16 and utf16_to_utf8 beside libc's iconv (and ICU when it was
// found) on about 1 MB of generated text: Japanese mixed with ASCII, pure
// Japanese, pure ASCII. Every contender takes a 0-ended string, measures
// it, allocates the worst case of its result and converts, as the library
// does. Throughput is counted in bytes of the UTF-8 text in both
// directions, so that the figures of one text compare across directions.
#include <iconv.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "vimu/utf.h"

#ifdef VIMU_BENCH_ICU
#include <unicode/ustring.h>
#endif

namespace {

constexpr size_t TEXT_BYTES = 1 << 20;
const char* const TEXT_NAMES[] = {"mixed", "japanese", "ascii"};
enum TextKind { MIXED, JAPANESE, ASCII, TEXT_KINDS };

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

char ascii_char(std::mt19937& rng) {
  static const char ASCII_POOL[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789    .,;:=/-_()\n";
  return ASCII_POOL[rng() % (sizeof ASCII_POOL - 1)];
}

std::string make_text(TextKind kind) {
  std::mt19937 rng(20240501 + kind);
  std::string s;
  while (s.size() < TEXT_BYTES) {
    if (kind != ASCII) {
      int run = kind == MIXED ? 4 + static_cast<int>(rng() % 20) : 64;
      for (int i = 0; i < run; ++i) append_utf8(s, japanese_char(rng));
      // Now and then a character outside the BMP.
      if (kind == MIXED && rng() % 50 == 0) append_utf8(s, 0x1F600 + rng() % 0x40);
    }
    if (kind != JAPANESE) {
      int run = kind == MIXED ? 2 + static_cast<int>(rng() % 24) : 64;
      for (int i = 0; i < run; ++i) s += ascii_char(rng);
    }
  }
  return s;
}

struct Text {
  std::string utf8;
  std::vector<uint16_t> utf16;  // with its 0 unit
};

const Text& text(int kind) {
  static const std::vector<Text> texts = [] {
    std::vector<Text> t(TEXT_KINDS);
    for (int k = 0; k < TEXT_KINDS; ++k) {
      t[k].utf8 = make_text(static_cast<TextKind>(k));
      uint16_t* units = nullptr;
      if (utf8_to_utf16(t[k].utf8.c_str(), &units, nullptr, nullptr))
        t[k].utf16.assign(units, units + utf16_length(units) + 1);
      free(units);
    }
    return t;
  }();
  return texts[kind];
}

void count_bytes(benchmark::State& state, int kind) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text(kind).utf8.size()));
}

void vimu_utf8_to_utf16(benchmark::State& state, int kind) {
  const char* src = text(kind).utf8.c_str();
  for (auto _ : state) {
    uint16_t* out;
    if (!utf8_to_utf16(src, &out, nullptr, nullptr)) state.SkipWithError("conversion failed");
    benchmark::DoNotOptimize(out);
    free(out);
  }
  count_bytes(state, kind);
}

void vimu_utf16_to_utf8(benchmark::State& state, int kind) {
  const uint16_t* src = text(kind).utf16.data();
  for (auto _ : state) {
    char* out;
    if (!utf16_to_utf8(src, &out, nullptr, nullptr)) state.SkipWithError("conversion failed");
    benchmark::DoNotOptimize(out);
    free(out);
  }
  count_bytes(state, kind);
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

// The UTF-16 of the library: host order, no byte-order mark.
const char* host_utf16() {
  return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? "UTF-16LE" : "UTF-16BE";
}

void iconv_utf8_to_utf16(benchmark::State& state, int kind) {
  iconv_t cd = iconv_open(host_utf16(), "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return state.SkipWithError("iconv_open failed");
  const char* src = text(kind).utf8.c_str();
  for (auto _ : state) {
    size_t n = strlen(src);
    if (!iconv_once(cd, src, n, (2 * n + 1) * 2)) state.SkipWithError("iconv failed");
  }
  iconv_close(cd);
  count_bytes(state, kind);
}

void iconv_utf16_to_utf8(benchmark::State& state, int kind) {
  iconv_t cd = iconv_open("UTF-8", host_utf16());
  if (cd == reinterpret_cast<iconv_t>(-1)) return state.SkipWithError("iconv_open failed");
  const uint16_t* src = text(kind).utf16.data();
  for (auto _ : state) {
    size_t n = static_cast<size_t>(utf16_length(src));
    if (!iconv_once(cd, src, n * 2, 4 * n + 1)) state.SkipWithError("iconv failed");
  }
  iconv_close(cd);
  count_bytes(state, kind);
}

#ifdef VIMU_BENCH_ICU
void icu_utf8_to_utf16(benchmark::State& state, int kind) {
  const char* src = text(kind).utf8.c_str();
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
  count_bytes(state, kind);
}

void icu_utf16_to_utf8(benchmark::State& state, int kind) {
  const auto* src = reinterpret_cast<const UChar*>(text(kind).utf16.data());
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
  count_bytes(state, kind);
}
#endif

using BenchFn = void (*)(benchmark::State&, int);

struct Contender {
  const char* direction;
  const char* name;
  BenchFn fn;
};

const Contender CONTENDERS[] = {
    {"utf8_to_utf16", "vimu", vimu_utf8_to_utf16},
    {"utf8_to_utf16", "iconv", iconv_utf8_to_utf16},
#ifdef VIMU_BENCH_ICU
    {"utf8_to_utf16", "icu", icu_utf8_to_utf16},
#endif
    {"utf16_to_utf8", "vimu", vimu_utf16_to_utf8},
    {"utf16_to_utf8", "iconv", iconv_utf16_to_utf8},
#ifdef VIMU_BENCH_ICU
    {"utf16_to_utf8", "icu", icu_utf16_to_utf8},
#endif
};

// Registered text by text so that the contenders on one input stand together.
[[maybe_unused]] const bool REGISTERED = [] {
  for (const char* direction : {"utf8_to_utf16", "utf16_to_utf8"}) {
    for (int kind = 0; kind < TEXT_KINDS; ++kind) {
      for (const Contender& c : CONTENDERS) {
        if (strcmp(c.direction, direction) != 0) continue;
        std::string name = std::string(direction) + "/" + TEXT_NAMES[kind] + "/" + c.name;
        benchmark::RegisterBenchmark(name.c_str(), c.fn, kind)
            ->Unit(benchmark::kMicrosecond)
            // With --benchmark_repetitions: the least time is the least
            // disturbed by other load on the machine.
            ->ComputeStatistics("min", [](const std::vector<double>& v) {
              return *std::min_element(v.begin(), v.end());
            });
      }
    }
  }
  return true;
}();

}  // namespace
