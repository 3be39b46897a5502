// Rendering of stored bytes (user names, directories) for one-line output:
// control bytes and the backslash are escaped, so a damaged or hostile
// name can neither break a line nor drive the terminal.
#pragma once

#include <string>

// bytes with each byte below 0x20, 0x7F and "\" written as "\xHH" ("\\"
// for the backslash); bytes of 0x80 and above are kept for multibyte text.
std::string printable(const std::string& bytes);
// A user name for a message: 'taro', control bytes escaped as above.
std::string quoted_name(const std::string& name);
