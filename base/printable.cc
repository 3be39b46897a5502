#include "base/printable.h"

#include <cstdarg>
#include <cstdio>

std::string printable(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[5];
      snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string quoted_text(const std::string& bytes, char mark) {
  std::string out(1, mark);
  for (char c : printable(bytes)) {
    if (c == mark) out += '\\';
    out += c;
  }
  out += mark;
  return out;
}

std::string quoted_name(const std::string& name) { return quoted_text(name); }

std::string message_line(const char* fmt, ...) {
  char line[512];
  va_list args;
  va_start(args, fmt);
  vsnprintf(line, sizeof line, fmt, args);
  va_end(args);
  return line;
}
