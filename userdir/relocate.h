// Settings relocation: a fresh settings file whose dictionary and style
// entries point into the user's own directory.
#pragma once

#include "vimu/result.h"

inline constexpr const char settings_file_name[] = "vimuzo.aen";

// True when text converts from the internal charset into the settings
// file's UTF-8 with no byte replaced: a directory that does not could not
// be named there, and no reader would reach its dictionaries.
bool settings_can_name(const char* text);
// Puts the user's settings file and dictionaries in place in dir.
ResultCode settings_relocate(const char* name, const char* dir);
// The same into the directory open at dir_fd, whose path is dir (the
// settings file names its dictionaries by it).
ResultCode settings_relocate_at(const char* name, const char* dir, int dir_fd);
