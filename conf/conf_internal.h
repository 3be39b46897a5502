// Internals of the configuration reader shared by its files and its tests:
// the file paths a load reads and the parse of one file into an object.
#pragma once

#include <cstdlib>
#include <memory>

class CMCNF_CONF;

// Longest environment value or home directory taken as a path part; a
// longer one could not name a file that open() accepts anyway.
constexpr unsigned long CONF_PATH_MAX = 4096;
// Largest configuration file read; a larger one is treated as unreadable.
constexpr long CONF_FILE_MAX = 16L * 1024 * 1024;

struct ConfFree {
  void operator()(void* p) const { std::free(p); }
};
// A malloc'ed string owned by scope.
using ConfString = std::unique_ptr<char, ConfFree>;

// 0 and *path = malloc'ed "<dir>/<file_name>", dir being $VIMUCONFDIR when
// set and not empty, else "/etc/opt/vimuzo"; 1 and no path when
// $VIMUCONFDIR is too long; -1 when memory runs out.
int conf_system_path(const char* file_name, char** path);
// 0 and *path = malloc'ed "<home>/.vimuzoclient.cf"; 1 and no path when no
// home directory is found; -1 when memory runs out.
int conf_user_path(char** path);
// Reads path into conf (sections merged, keys newest first): 0 parsed, 1
// missing or unreadable (conf unchanged), -1 out of memory (what was added
// stays).
int conf_parse_file(CMCNF_CONF* conf, const char* path);
// The start of s as strtol base 0, saturated to the range of int.
int conf_to_int(const char* s);
