// The fast paths of the legacy conversions when the internal charset is
// EUC-JP. Runs of ASCII, the same bytes in both charsets, are copied; any
// other character is looked up in a cache of what the converter gave for
// that character alone, filled on first sight; a character the cache
// cannot hold goes through the converter on its own. EUC-JP codes each
// character by itself, so the result is the one the whole-string
// conversion gives. A character the converter refuses or substitutes, or
// whose result the substitution scan of the general path could read
// differently, hands the whole conversion back to the general path.
//
// State: one cache per direction (a unit for each two-byte EUC-JP code, a
// two-byte code for each UTF-16 unit), process-wide and unguarded like the
// converters they stand for, of which there is one per direction for the
// life of the process.
#pragma once

#include <iconv.h>

#include <cstddef>
#include <cstdint>

#include "codeconv/iconv_step.h"

enum class FastPath { DONE, GENERAL, NO_MEMORY };

// True when charset, as given to iconv_open, names EUC-JP itself.
bool is_euc_jp(const char* charset);
// True when cd, from EUC-JP to host-order UTF-16, gives every ASCII
// character as itself; only then may euc_jp_to_utf16 use it.
bool euc_jp_decoder_passes_ascii(iconv_t cd);
// True when cd, from host-order UTF-16 to EUC-JP, gives every ASCII
// character as itself; only then may utf16_to_euc_jp use it.
bool euc_jp_encoder_passes_ascii(iconv_t cd);

// Appends the UTF-16 of length bytes of EUC-JP at src to out, which has
// room for two units a byte. DONE: all of it; GENERAL: out holds a partial
// result to be discarded; NO_MEMORY: the result could not grow.
FastPath euc_jp_to_utf16(iconv_t cd, const char* src, size_t length, Result* out);
// Appends the EUC-JP of units UTF-16 units at src to out, which has room
// for three bytes a unit; outcomes as euc_jp_to_utf16.
FastPath utf16_to_euc_jp(iconv_t cd, const uint16_t* src, size_t units, Result* out);
