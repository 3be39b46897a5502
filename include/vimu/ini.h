// Access to a settings file of "[section]" headers and "key=value" lines,
// in UTF-8. Every call opens, reads and closes the file; nothing is cached.
// Lines end in "\n" (a "\r" before it stays part of the line); a line is
// judged in pieces of at most 2046 bytes, and a piece of 2 bytes or fewer,
// its line feed counted, is passed over. Only the first occurrence of a
// section and the first key line in it count. The file is opened only when
// it is a regular file, never through a symbolic link and never blocking.
// A set writes the whole new file to a temporary file in the same
// directory, with the old file's owner and mode, syncs it and renames it
// over the old name, so a reader sees the old file or the new one, never
// a part. A set reads and restores the file-creation mask: not thread-safe.
#pragma once

#include <stdint.h>

#include "vimu/decl.h"

VIMU_BEGIN_DECLS

// Length of the key line of key in section, without its line feed, the
// line being left in line (size bytes, NUL-terminated); 0 and line ""
// when the key or section is absent or the file cannot be opened.
int ini_find(const char* section, const char* key, const char* path, char* line, int size);
// The value's leading decimal digits (0 when it starts with none; 32-bit,
// wrapping); default_value when the key is absent.
int32_t ini_get_int(const char* section, const char* key, int32_t default_value, const char* path);
// Copies the value, or default_value when the key is absent, into out, cut
// to len - 1 bytes with a NUL; returns the bytes copied. A key with an
// empty value gives "" and 0.
int ini_get_string(const char* section, const char* key, const char* default_value, char* out,
                   int len, const char* path);
// As ini_get_string with section, key, default and result in the internal
// charset; returns the length in UTF-8 of the value found (or default).
// When section or key does not convert, memory runs out or the value does
// not convert back, out holds default_value and the result is its UTF-8
// length; a default that does not convert counts as "".
int ini_get_string_conv(const char* section, const char* key, const char* default_value,
                        char* out, int len, const char* path);
// Sets key in section to value, replacing the whole old key line, or adds
// the key line at the end of the section (and the header at the end of the
// file when the section is absent). A missing file is created with mode
// 0666 less the file-creation mask. 1 when the file was replaced; 0 when it
// was left as it was: it could not be read or written (no room, directory
// not writable), or the name is taken by something other than a regular
// file (a symbolic link, a FIFO, a directory), which a set never replaces.
int ini_set_string(const char* section, const char* key, const char* value, const char* path);
// As ini_set_string with section, key and value in the internal charset;
// 0 without touching the file when one of them does not convert.
int ini_set_string_conv(const char* section, const char* key, const char* value,
                        const char* path);

VIMU_END_DECLS
