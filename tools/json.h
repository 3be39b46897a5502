// One JSON document built in memory, for the --json forms of the
// commands. Stored bytes that may not be UTF-8 (user names, directories,
// the host name) go through bytes(): valid UTF-8 becomes a JSON string,
// anything else an array of the byte values (0 to 255), so that every
// name survives the trip exactly and every document is valid JSON.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// True when bytes are well-formed UTF-8 (no overlong forms, surrogates or
// values above U+10FFFF).
bool utf8_valid(const std::string& bytes);

class JsonWriter {
 public:
  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // The key of the next member of the object being written.
  JsonWriter& key(const char* name);
  // Text of the tool's own making; a byte that is not UTF-8 becomes "\\xHH".
  JsonWriter& text(const std::string& value);
  // Stored bytes: a string when valid UTF-8, else an array of byte values.
  JsonWriter& bytes(const std::string& value);
  JsonWriter& number(int64_t value);
  JsonWriter& boolean(bool value);
  // The document so far.
  const std::string& str() const { return out_; }

 private:
  void value_start();
  void quoted(const std::string& utf8);

  std::string out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool after_key_ = false;
};
