/*
 * Builds a JSON document by appending to one string, checking UTF-8 along the way. Objects,
 * arrays, keys and scalar values call value_start first, which alone decides on commas from first_
 * and after_key_. Text passes through sequence_length, which singles out bytes that are not UTF-8,
 * and then through quoted, which does the JSON escapes. The caller must pair each begin with its
 * end and put a key before each member's value; nothing here checks that.
 */
#include "tools/json.h"

#include <cstdio>

namespace {

// Length of the UTF-8 sequence at bytes[i], or 0 when it is not well formed.
size_t sequence_length(const std::string& bytes, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  unsigned char c = at(i);
  if (c < 0x80) return 1;
  // 0x80 to 0xBF only continue a sequence, and 0xC0 and 0xC1 could only start overlong forms, so
  // they give 0.
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > bytes.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((at(i + k) & 0xC0) != 0x80) return 0;
  }
  unsigned char second = at(i + 1);
  if (c == 0xE0 && second < 0xA0) return 0;   // overlong
  if (c == 0xED && second >= 0xA0) return 0;  // surrogate
  if (c == 0xF0 && second < 0x90) return 0;   // overlong
  if (c == 0xF4 && second >= 0x90) return 0;  // above U+10FFFF
  return n;
}

}  // namespace

bool utf8_valid(const std::string& bytes) {
  for (size_t i = 0; i < bytes.size();) {
    size_t n = sequence_length(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// A value after its key needs no comma, since key has already placed one if it was due. For
// {"a":1,"b":2}, key a clears the flag in first_, 1 only clears after_key_, and key b finds the
// flag false and writes the comma.
void JsonWriter::value_start() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::begin_object() {
  value_start();
  out_ += '{';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  out_ += '}';
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  value_start();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  out_ += ']';
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(const char* name) {
  value_start();
  quoted(name);
  out_ += ':';
  after_key_ = true;
  return *this;
}

void JsonWriter::quoted(const std::string& utf8) {
  out_ += '"';
  for (unsigned char c : utf8) {
    if (c == '"' || c == '\\') {
      out_ += '\\';
      out_ += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out_ += escaped;
    } else {
      out_ += static_cast<char>(c);
    }
  }
  out_ += '"';
}

// A lone byte E9 becomes \xE9 in clean, and quoted then doubles the backslash, so a JSON reader
// gets the four characters \xE9 back.
JsonWriter& JsonWriter::text(const std::string& value) {
  value_start();
  std::string clean;
  for (size_t i = 0; i < value.size();) {
    size_t n = sequence_length(value, i);
    if (n == 0) {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(value[i]));
      clean += escaped;
      ++i;
    } else {
      clean.append(value, i, n);
      i += n;
    }
  }
  quoted(clean);
  return *this;
}

// A value that really holds the four characters \xE9 gives the same string as one with the raw
// byte E9; the second field, written only for invalid UTF-8, tells them apart.
JsonWriter& JsonWriter::stored(const char* key, const std::string& value) {
  this->key(key).text(value);
  if (utf8_valid(value)) return *this;
  std::string second = std::string(key) + "_bytes";
  return this->key(second.c_str()).byte_values(value);
}

JsonWriter& JsonWriter::stored_list(const char* key, const std::vector<std::string>& values) {
  this->key(key).begin_array();
  bool all_utf8 = true;
  for (const std::string& value : values) {
    text(value);
    all_utf8 = all_utf8 && utf8_valid(value);
  }
  end_array();
  if (all_utf8) return *this;
  // The byte arrays cover the valid values too, so an index means the same value in both lists.
  std::string second = std::string(key) + "_bytes";
  this->key(second.c_str()).begin_array();
  for (const std::string& value : values) byte_values(value);
  return end_array();
}

JsonWriter& JsonWriter::byte_values(const std::string& value) {
  begin_array();
  for (unsigned char c : value) number(c);
  return end_array();
}

JsonWriter& JsonWriter::begin_document() { return begin_object().key("version").number(JSON_VERSION); }

std::string json_failure(const std::string& words, const char* result_name) {
  JsonWriter out;
  out.begin_document().key("error").text(words).key("result").text(result_name).end_object();
  return out.str();
}

JsonWriter& JsonWriter::number(int64_t value) {
  value_start();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  value_start();
  out_ += value ? "true" : "false";
  return *this;
}
