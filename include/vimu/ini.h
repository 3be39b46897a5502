// Access to a settings file of "[section]" headers and "key=value" lines,
// in UTF-8. Every call opens, reads and closes the file; a set rewrites it
// through a temporary file renamed over the old one.
#pragma once

#include <cstdint>

// Length of the key line of key in section, left in line (size bytes); 0
// when absent or the file cannot be opened.
int ini_find(const char* section, const char* key, const char* path, char* line, int size);
// The value's leading decimal digits; default_value when the key is absent.
int32_t ini_get_int(const char* section, const char* key, int32_t default_value, const char* path);
// Copies the value (or default_value) into out, cut to len - 1 bytes;
// returns the bytes copied.
int ini_get_string(const char* section, const char* key, const char* default_value, char* out,
                   int len, const char* path);
// As ini_get_string with section, key, default and result in the internal
// charset; returns the length of the UTF-8 value found (or default).
int ini_get_string_conv(const char* section, const char* key, const char* default_value,
                        char* out, int len, const char* path);
// Sets key in section to value; 1 when the file was rewritten, 0 when it was
// left unchanged.
int ini_set_string(const char* section, const char* key, const char* value, const char* path);
// As ini_set_string with section, key and value in the internal charset.
int ini_set_string_conv(const char* section, const char* key, const char* value,
                        const char* path);
