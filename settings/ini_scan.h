// What the settings reads and the set share: the conversion of names into
// the file's UTF-8, and the walk over a settings file. A line
// is read in pieces of at most size - 1 bytes (a longer line gives several
// pieces, each judged as a line of its own), and the walk stops at the key
// line of the first occurrence of the section, at the header that ends
// that section, or at the end of the file. The set needs the offsets at
// which it stopped to splice the new key line in.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <memory>

// Line buffer of every caller: 2046 bytes of a line, its NUL.
inline constexpr int INI_LINE_SIZE = 2047;

struct IniScan {
  enum Outcome { SCAN_ERROR, KEY_FOUND, SECTION_ENDED, END_OF_FILE };
  Outcome outcome = SCAN_ERROR;
  // The section's first header was met.
  bool section_found = false;
  // KEY_FOUND: bytes of the key line's piece, without its line feed.
  int length = 0;
  // KEY_FOUND, SECTION_ENDED: start of the key line's piece or of the
  // ending header's piece. END_OF_FILE: the file's size.
  off_t stop = 0;
  // KEY_FOUND: just past the line feed that ends the key's whole line (or
  // the end of the file).
  off_t line_end = 0;
  // The byte before stop is a line feed, or stop is 0; false when stop
  // falls inside a long line or after a last line without a line feed.
  bool line_start = true;
  // END_OF_FILE: start of a last piece of at most 2 bytes without a line
  // feed, which reads pass over, or -1. A set writes its text in front of
  // it: after it, the line feed the new text needs would turn it into a
  // line that counts, and could hide the new one.
  off_t short_tail = -1;
  bool short_tail_line_start = true;
};

// Walks fd from its current offset, using line (size bytes, at least 2) as
// the piece buffer; on KEY_FOUND line holds the key line's piece with a NUL.
// SCAN_ERROR when a read fails.
IniScan ini_scan(int fd, const char* section, const char* key, char* line, int size);

struct FreeDeleter {
  void operator()(char* p) const { free(p); }
};
using MallocText = std::unique_ptr<char, FreeDeleter>;

// legacy (internal charset) converted to UTF-8; null when legacy is null or
// does not convert.
MallocText ini_to_utf8(const char* legacy);

// ini_set_string and ini_set_string_conv whose rewrite reaches the disk
// only when durable: a caller that works on a private copy syncs it once,
// when it is done.
int ini_set_string_durable(const char* section, const char* key, const char* value,
                           const char* path, bool durable);
int ini_set_string_conv_durable(const char* section, const char* key, const char* value,
                                const char* path, bool durable);
