// Settings text held in memory, read and set with exactly the rules of the
// file forms of <vimu/ini.h> (pieces of 2046 bytes, first section and
// first key only, carriage returns kept, a last line without a line feed),
// so that a caller can make many changes to a private copy and write the
// result once. The text is never longer than the caller let it grow.
#pragma once

#include <string>

// As ini_get_string, over text.
int ini_text_get_string(const std::string& text, const char* section, const char* key,
                        const char* default_value, char* out, int len);
// As ini_get_string_conv, over text.
int ini_text_get_string_conv(const std::string& text, const char* section, const char* key,
                             const char* default_value, char* out, int len);
// As ini_set_string on a file holding *text (an empty text standing for a
// missing file): 1 with *text rewritten, 0 with it unchanged.
int ini_text_set_string(std::string* text, const char* section, const char* key,
                        const char* value);
// As ini_set_string_conv, over *text.
int ini_text_set_string_conv(std::string* text, const char* section, const char* key,
                             const char* value);
