// Helpers for the UTF coding tests: 0-ended inputs of exact size (so that
// AddressSanitizer sees a read past the 0 unit), owned results, and the
// SIMD levels this processor runs, by which the conversions are tested.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "codeconv/utf_paths.h"
#include "vimu/utf.h"

using Units = std::vector<uint16_t>;

struct FreeResult {
  void operator()(void* p) const { free(p); }
};

// units followed by a 0 unit, in an array of exactly that size.
inline std::unique_ptr<uint16_t[]> ended(const Units& units) {
  std::unique_ptr<uint16_t[]> s(new uint16_t[units.size() + 1]);
  for (size_t i = 0; i < units.size(); ++i) s[i] = units[i];
  s[units.size()] = 0;
  return s;
}

// UTF-8 of ASCII-only text as units.
inline Units ascii_units(const std::string& text) { return Units(text.begin(), text.end()); }

struct Utf8Result {
  int ok = -1;
  int replaced = -1;
  std::string bytes;
};

inline Utf8Result to_utf8(const Units& src, const char* replacement = nullptr,
                          SimdLevel level = utf_simd_level()) {
  Utf8Result r;
  char* out = reinterpret_cast<char*>(&r);  // must be reset to null
  r.ok = utf16_to_utf8_by(level, ended(src).get(), &out, replacement, &r.replaced);
  std::unique_ptr<char, FreeResult> hold(out);
  if (r.ok == 1 && out) r.bytes = out;
  if (r.ok != 1 && out) r.ok = -2;  // a result handed over on failure
  return r;
}

struct Utf16Result {
  int ok = -1;
  int replaced = -1;
  Units units;  // up to the first 0 unit
};

inline Utf16Result to_utf16(const std::string& src, const char* replacement = nullptr,
                            SimdLevel level = utf_simd_level()) {
  Utf16Result r;
  uint16_t* out = reinterpret_cast<uint16_t*>(&r);  // must be reset to null
  r.ok = utf8_to_utf16_by(level, src.c_str(), &out, replacement, &r.replaced);
  std::unique_ptr<uint16_t, FreeResult> hold(out);
  if (r.ok == 1 && out) r.units.assign(out, out + utf16_length(out));
  if (r.ok != 1 && out) r.ok = -2;
  return r;
}

// The per-character loop alone, then every SIMD level this processor runs.
inline std::vector<SimdLevel> levels_to_test() {
  std::vector<SimdLevel> levels;
  for (int l = 0; l <= static_cast<int>(utf_simd_level()); ++l) {
    levels.push_back(static_cast<SimdLevel>(l));
  }
  return levels;
}

inline std::string level_name(SimdLevel level) {
  switch (level) {
    case SimdLevel::NONE:
      return "PerCharacter";
    case SimdLevel::SSSE3:
      return "Ssse3";
    case SimdLevel::AVX2:
      return "Avx2";
    case SimdLevel::AVX512:
      return "Avx512";
  }
  return "Unknown";
}
