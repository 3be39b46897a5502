#include "tools/json.h"

#include <cstdio>

namespace {

// Length of the UTF-8 sequence at bytes[i], or 0 when it is not well formed.
size_t sequence_length(const std::string& bytes, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  unsigned char c = at(i);
  if (c < 0x80) return 1;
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

JsonWriter& JsonWriter::bytes(const std::string& value) {
  if (utf8_valid(value)) {
    value_start();
    quoted(value);
    return *this;
  }
  begin_array();
  for (unsigned char c : value) number(c);
  return end_array();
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
