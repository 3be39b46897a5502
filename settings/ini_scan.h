// What the settings reads and sets share, for a file and for text held in
// memory alike: the walk over the settings text, the splice a set makes of
// it, and the conversion of names into the file's UTF-8. A line is read in
// pieces of at most size - 1 bytes (a longer line gives several pieces,
// each judged as a line of its own), and the walk stops at the key line of
// the first occurrence of the section, at the header that ends that
// section, or at the end of the text.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <memory>
#include <string>

// Line buffer of every caller: 2046 bytes of a line, its NUL.
inline constexpr int INI_LINE_SIZE = 2047;

// The settings text in pieces, with the offset of the next byte.
class PieceSource {
 public:
  virtual ~PieceSource() = default;
  // Copies up to max bytes, up to and including a line feed, into out; the
  // count, 0 at the end of the text, -1 on a read error.
  virtual int next(char* out, int max) = 0;
  // Passes over the rest of the current line and its line feed; false on a
  // read error.
  virtual bool skip_line() = 0;
  virtual off_t offset() const = 0;
};

struct IniScan {
  enum Outcome { SCAN_ERROR, KEY_FOUND, SECTION_ENDED, END_OF_FILE };
  Outcome outcome = SCAN_ERROR;
  // The section's first header was met.
  bool section_found = false;
  // KEY_FOUND: bytes of the key line's piece, without its line feed.
  int length = 0;
  // KEY_FOUND, SECTION_ENDED: start of the key line's piece or of the
  // ending header's piece. END_OF_FILE: the text's size.
  off_t stop = 0;
  // KEY_FOUND: just past the line feed that ends the key's whole line (or
  // the end of the text).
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

// Walks source, using line (size bytes, at least 2) as the piece buffer; on
// KEY_FOUND line holds the key line's piece with a NUL. SCAN_ERROR when a
// read fails.
IniScan ini_scan(PieceSource& source, const char* section, const char* key, char* line, int size);

// How a set rebuilds the text from a scan: the old text up to head_end,
// a line feed when the new lines would not start a line, the section's
// header when it was not found, the key line, then the old text from
// tail_start on (none when tail_start is -1).
struct IniSplice {
  off_t head_end = 0;
  bool line_feed_first = false;
  bool header = false;
  off_t tail_start = -1;
};

// The splice of a set after scan (which must not be SCAN_ERROR).
IniSplice ini_splice(const IniScan& scan);
// The bytes a set writes between the old text's head and tail: the line
// feed and the header that splice asks for, and the key line.
std::string ini_new_lines(const IniSplice& splice, const char* section, const char* key,
                          const char* value);

// Finds the key line of key in section of some settings text into line
// (size bytes): its length without the line feed, or 0 with line "" when
// the key, the section or the text is missing. The reads with and without
// conversion are built on it, for a file and for text in memory alike.
class IniLookup {
 public:
  virtual ~IniLookup() = default;
  virtual int find(const char* section, const char* key, char* line, int size) = 0;
};

// ini_get_string and ini_get_string_conv over lookup.
int ini_get_string_from(IniLookup& lookup, const char* section, const char* key,
                        const char* default_value, char* out, int len);
int ini_get_string_conv_from(IniLookup& lookup, const char* section, const char* key,
                             const char* default_value, char* out, int len);

struct FreeDeleter {
  void operator()(char* p) const { free(p); }
};
using MallocText = std::unique_ptr<char, FreeDeleter>;

// legacy (internal charset) converted to UTF-8; null when legacy is null or
// does not convert.
MallocText ini_to_utf8(const char* legacy);

// Section, key and value converted to UTF-8 into out; false when one of
// them does not convert (it would be written wrong or not found again).
bool ini_names_to_utf8(const char* section, const char* key, const char* value,
                       MallocText out[3]);
