// One JSON document built in memory, for the --json forms of the
// commands. Each document is an object that begins with the key
// "version" (JSON_VERSION), and every field keeps one type. Stored bytes
// that may not be UTF-8 (user names, directories, the host name) go
// through stored(): always a string, in which a byte that is not UTF-8 is
// written "\xHH", and, when any is, the exact bytes as an array of their
// values (0 to 255) in a second field named KEY_bytes. Every name so
// survives the trip exactly and every document is valid JSON.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// True when bytes are well-formed UTF-8 (no overlong forms, surrogates or
// values above U+10FFFF).
bool utf8_valid(const std::string& bytes);

// The layout version of every document; raised when a key changes meaning
// or type (new keys may come without it).
inline constexpr int JSON_VERSION = 1;

class JsonWriter {
 public:
  // The document's object, opened with its "version" member.
  JsonWriter& begin_document();
  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // The key of the next member of the object being written.
  JsonWriter& key(const char* name);
  // Text of the tool's own making; a byte that is not UTF-8 becomes "\\xHH".
  JsonWriter& text(const std::string& value);
  // The member key holding stored bytes, and key_bytes with the bytes
  // themselves when they are not UTF-8.
  JsonWriter& stored(const char* key, const std::string& value);
  // The member key holding a list of stored bytes, and key_bytes with the
  // bytes of every one of them, in order, when any is not UTF-8.
  JsonWriter& stored_list(const char* key, const std::vector<std::string>& values);
  // The array of the byte values of value.
  JsonWriter& byte_values(const std::string& value);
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

// The document a --json command prints when it fails before it has its
// facts: {"version":1,"error":WORDS,"result":RESULT_NAME}.
std::string json_failure(const std::string& words, const char* result_name);
