// Rendering of stored bytes (user names, directories) for one-line output:
// control bytes and the backslash are escaped, so a damaged or hostile
// name can neither break a line nor drive the terminal.
#pragma once

#include <string>

// bytes with each byte below 0x20, 0x7F and "\" written as "\xHH" ("\\"
// for the backslash); bytes of 0x80 and above are kept for multibyte text.
std::string printable(const std::string& bytes);
// bytes as printable gives them, between two marks ("'" unless told),
// with each mark inside written "\'" (or "\""): every message quotes a
// name this way, so a name holding "', '" reads back as one name.
std::string quoted_text(const std::string& bytes, char mark = '\'');
// A user name for a message: quoted_text(name).
std::string quoted_name(const std::string& name);
// A message line as printf makes it, cut at 511 bytes.
std::string message_line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
