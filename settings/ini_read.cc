#include <errno.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "base/safe_fs.h"
#include "base/unique_fd.h"
#include "settings/ini_scan.h"
#include "settings/ini_source.h"
#include "vimu/ini.h"

namespace {

// Lookups in the file at path, opened afresh for each.
class FileLookup : public IniLookup {
 public:
  explicit FileLookup(const char* path) : path_(path) {}
  int find(const char* section, const char* key, char* line, int size) override {
    return ini_find(section, key, path_, line, size);
  }

 private:
  const char* path_;
};

}  // namespace

int ini_find(const char* section, const char* key, const char* path, char* line, int size) {
  if (line == nullptr || size < 1) return 0;
  line[0] = '\0';
  // A one-byte buffer holds no byte of a line and would never reach the end.
  if (section == nullptr || key == nullptr || size < 2) return 0;
  UniqueFd fd = open_regular_read(path, false);
  if (!fd) return 0;
  FilePieces pieces(fd.get());
  IniScan scan = ini_scan(pieces, section, key, line, size);
  if (scan.outcome != IniScan::KEY_FOUND) {
    line[0] = '\0';
    return 0;
  }
  return scan.length;
}

int32_t ini_get_int(const char* section, const char* key, int32_t default_value,
                    const char* path) {
  char line[INI_LINE_SIZE];
  int len = ini_find(section, key, path, line, sizeof line);
  if (len == 0) return default_value;
  // Unsigned so that overflow wraps as the format promises instead of being undefined.
  uint32_t value = 0;
  for (const char* p = line + strlen(key) + 1; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + static_cast<uint32_t>(*p - '0');
  }
  return static_cast<int32_t>(value);
}

int ini_get_string(const char* section, const char* key, const char* default_value, char* out,
                   int len, const char* path) {
  FileLookup lookup(path);
  return ini_get_string_from(lookup, section, key, default_value, out, len);
}

int ini_get_string_conv(const char* section, const char* key, const char* default_value,
                        char* out, int len, const char* path) {
  FileLookup lookup(path);
  return ini_get_string_conv_from(lookup, section, key, default_value, out, len);
}
