// UTF-8 and UTF-16 coding. UTF-16 strings are host-order uint16_t units
// ended by a 0 unit, with no byte-order mark. Conversions return 1 or 0,
// set *out to null on entry and to a malloc'ed result only on success (a
// null out is allowed: the result is then freed), take an optional UTF-8
// replacement (null means "?"; any length) and an optional replaced flag,
// set to 0 on entry and to 1 on a success that wrote the replacement.
// No state; every function may run on any thread.
#pragma once

#include <stdint.h>

#include "vimu/decl.h"

VIMU_BEGIN_DECLS

// UTF-16 to UTF-8; fails on a lone low surrogate, a high surrogate before
// the end, 0xFFFE and 0xFFFF; a broken pair is replaced.
int utf16_to_utf8(const uint16_t* src, char** out, const char* replacement, int* replaced);
// UTF-8 to UTF-16; fails on a stray continuation byte, 0xFE/0xFF, a string
// ending inside a sequence, an overlong form (C0 AF is not '/') and an
// encoded surrogate (ED A0 80..ED BF BF); sequences with a byte of the
// wrong form, values above 0x10FFFF and five- and six-byte sequences are
// replaced whole.
int utf8_to_utf16(const char* src, uint16_t** out, const char* replacement, int* replaced);

// Units before the 0 unit; 0 for null.
int utf16_length(const uint16_t* s);
// Units before the 0 unit of a 32-bit string; 0 for null.
int str32_length(const uint32_t* s);
// Copies src with its 0 unit (null src: dst becomes empty); returns dst.
uint16_t* utf16_copy(uint16_t* dst, const uint16_t* src);
// Copies a 32-bit string with its 0 unit (null src: dst becomes empty); returns dst.
uint32_t* str32_copy(uint32_t* dst, const uint32_t* src);
// Writes exactly count units: src up to its 0 unit, then 0 units; returns dst.
uint16_t* utf16_copy_n(uint16_t* dst, const uint16_t* src, int count);
// Appends src and a 0 unit to dst (null src: untouched); returns dst.
uint16_t* utf16_concat(uint16_t* dst, const uint16_t* src);
// Difference of the first differing units (a - b), 0 when equal; null sorts first.
int utf16_compare(const uint16_t* a, const uint16_t* b);
// As utf16_compare over at most count pairs of units: the null rules first,
// then a count of 0 or less compares nothing and gives 0.
int utf16_compare_n(const uint16_t* a, const uint16_t* b, int count);
// malloc'ed copy of s; null for null s or when memory runs out.
uint16_t* utf16_dup(const uint16_t* s);
// Printable ASCII rendering of at most max_units units into out: 32..126 as
// themselves, others as "(xHHHH)"; stops before an item that does not fit
// with the final 0 byte; returns characters written (0 for out_size < 1).
int utf16_printable(char* out, int out_size, const uint16_t* s, int max_units);
// 0 when s holds a surrogate unit, else 1.
int utf16_is_bmp(const uint16_t* s);
// 0 when s holds a byte of 0xF0 or above, else 1.
int utf8_is_bmp(const char* s);
// Bytes of the UTF-8 prefix of s that holds units UTF-16 units (all of s
// when shorter); -1 for a malformed character, a count ending inside a
// surrogate pair, or a count of 0 or less on a non-empty s (0 for empty s).
int utf8_prefix_bytes(const char* s, int units);

VIMU_END_DECLS
