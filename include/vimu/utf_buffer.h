/* UTF-8 <-> UTF-16 conversion of counted text into the caller's buffer, with
 * no allocation, beside the 0-ended, allocating calls of <vimu/utf.h>.
 * UTF-16 is host-order 16-bit units without a byte-order mark. Compiles as
 * C and as C++. No state; every function may run on any thread.
 *
 * Results are plain sizes, one convention for all: a count of units or
 * bytes, or one of the VIMU_UTF_* values below, which no count can reach.
 *
 * The conversions judge input as utf8_to_utf16 and utf16_to_utf8 do with
 * their default replacement "?": what those convert is converted to the
 * same units or bytes, what they replace becomes one '?' (and sets
 * *replaced), and what makes them fail (a stray continuation byte, 0xFE,
 * 0xFF, an overlong form, an encoded surrogate, a sequence cut short; a
 * lone low surrogate, a high surrogate last, 0xFFFE, 0xFFFF) fails here,
 * with *stop at the offset where it starts. A 0 byte or unit is a
 * character like any other, except inside a sequence or right after a high
 * surrogate, where a 0-ended string would have ended: that fails.
 *
 * The conversions may write anywhere in the output up to its size (whole
 * vectors at a time), never past it; input and output must not overlap. */
#ifndef VIMU_UTF_BUFFER_H
#define VIMU_UTF_BUFFER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The input is malformed at *stop; what was written carries no meaning. */
#define VIMU_UTF_MALFORMED ((size_t)-1)
/* The output is too small: it holds the conversion of the first *stop
 * elements of the input, whole characters, and the count is not given. */
#define VIMU_UTF_NO_ROOM ((size_t)-2)
/* A null pointer with a non-zero length; nothing was read or written. */
#define VIMU_UTF_NULL_ARGUMENT ((size_t)-3)

/* Units the UTF-16 of len bytes of UTF-8 needs: exact where nothing is
 * replaced, never less than vimu_utf_utf8_to_utf16 writes. Does not
 * validate; src may be null when len is 0. */
size_t vimu_utf_utf16_length_of_utf8(const char* src, size_t len);
/* Bytes the UTF-8 of len UTF-16 units needs: exact where nothing is
 * replaced, never less than vimu_utf_utf16_to_utf8 writes (VIMU_UTF_NO_ROOM
 * when no size can count it). Does not validate; src may be null when len
 * is 0. */
size_t vimu_utf_utf8_length_of_utf16(const uint16_t* src, size_t len);

/* Converts len bytes of UTF-8 at src into at most dst_units units at dst,
 * adding no 0 unit. Returns the units written, or a VIMU_UTF_* value; stop
 * (may be null) gets the offset in src where the conversion ended: len on
 * success. replaced (may be null) is set to 0 on entry and to 1 when a '?'
 * was written. Room for vimu_utf_utf16_length_of_utf8 units, or for len
 * units, is always enough. */
size_t vimu_utf_utf8_to_utf16(const char* src, size_t len, uint16_t* dst, size_t dst_units,
                              size_t* stop, int* replaced);
/* Converts len UTF-16 units at src into at most dst_bytes bytes at dst,
 * adding no 0 byte; results, stop and replaced as vimu_utf_utf8_to_utf16.
 * Room for vimu_utf_utf8_length_of_utf16 bytes, or for three bytes a unit,
 * is always enough. */
size_t vimu_utf_utf16_to_utf8(const uint16_t* src, size_t len, char* dst, size_t dst_bytes,
                              size_t* stop, int* replaced);

#ifdef __cplusplus
}
#endif

#endif /* VIMU_UTF_BUFFER_H */
