// Copying a run of ASCII between bytes and 16-bit units a machine word at
// a time, for the conversions that pass ASCII through unchanged (UTF-8 and
// UTF-16, and EUC-JP, where ASCII is the same bytes). No state.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// A 64-bit word of 8 bytes or 4 units in which every byte or unit is ASCII.
inline constexpr uint64_t NON_ASCII_BYTES = 0x8080808080808080ULL;
inline constexpr uint64_t NON_ASCII_UNITS = 0xFF80FF80FF80FF80ULL;

// Leading elements of width bits in a word whose non-ASCII bits are high,
// in the order in which they lay in memory.
inline size_t leading_ascii(uint64_t high, size_t width) {
  int bit =
      std::endian::native == std::endian::little ? __builtin_ctzll(high) : __builtin_clzll(high);
  return static_cast<size_t>(bit) / width;
}

// The four bytes in the low half of x as the four units of a word, on a
// little-endian host.
inline uint64_t spread_bytes(uint64_t x) {
  x = (x | (x << 16)) & 0x0000FFFF0000FFFFULL;
  return (x | (x << 8)) & 0x00FF00FF00FF00FFULL;
}

// Stores the eight bytes of an input word as units, in their order. On a
// little-endian host the bytes are spread within the word's halves, which
// needs no reload of the input (a loop over it could alias the output).
inline void store_word(uint16_t* o, const unsigned char* p, uint64_t word) {
  if constexpr (std::endian::native == std::endian::little) {
    uint64_t low = spread_bytes(word & 0xFFFFFFFF);
    uint64_t high = spread_bytes(word >> 32);
    memcpy(o, &low, sizeof low);
    memcpy(o + 4, &high, sizeof high);
  } else {
    for (int i = 0; i < 8; ++i) o[i] = p[i];
  }
}

// Stores the low bytes of the four units of an input word, in their order.
inline void store_word(char* o, const uint16_t* p, uint64_t word) {
  if constexpr (std::endian::native == std::endian::little) {
    uint64_t pairs = (word | (word >> 8)) & 0x0000FFFF0000FFFFULL;
    auto bytes = static_cast<uint32_t>(pairs | (pairs >> 16));
    memcpy(o, &bytes, sizeof bytes);
  } else {
    for (int i = 0; i < 4; ++i) o[i] = static_cast<char>(p[i]);
  }
}

// Copies the run of ASCII at p, advancing p and o past it. The whole word
// is stored and only its ASCII prefix kept, so o needs room for a word's
// worth of output (8 units or 4 bytes) whenever a word of input is left.
template <typename From, typename To>
inline void copy_ascii(const From*& p, const From* end, To*& o) {
  constexpr std::ptrdiff_t PER_WORD = sizeof(uint64_t) / sizeof(From);
  constexpr uint64_t NON_ASCII = sizeof(From) == 1 ? NON_ASCII_BYTES : NON_ASCII_UNITS;
  // Two words a step while both are ASCII, then word by word to the end
  // of the run.
  while (end - p >= 2 * PER_WORD) {
    uint64_t words[2];
    memcpy(words, p, sizeof words);
    if ((words[0] | words[1]) & NON_ASCII) break;
    store_word(o, p, words[0]);
    store_word(o + PER_WORD, p + PER_WORD, words[1]);
    o += 2 * PER_WORD;
    p += 2 * PER_WORD;
  }
  while (end - p >= PER_WORD) {
    uint64_t word;
    memcpy(&word, p, sizeof word);
    store_word(o, p, word);
    uint64_t high = word & NON_ASCII;
    if (high) {
      size_t ascii = leading_ascii(high, 8 * sizeof(From));
      o += ascii;
      p += ascii;
      return;
    }
    o += PER_WORD;
    p += PER_WORD;
  }
  while (p < end && *p < 0x80) *o++ = static_cast<To>(*p++);
}
