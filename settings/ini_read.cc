#include <errno.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/io.h"
#include "base/safe_fs.h"
#include "base/unique_fd.h"
#include "settings/ini_scan.h"
#include "vimu/ini.h"
#include "vimu/legacy.h"

namespace {

// Buffered pieces of an open file, with the offset of the next byte.
class PieceReader {
 public:
  explicit PieceReader(int fd) : fd_(fd) {}

  // Copies up to max bytes, up to and including a line feed, into out;
  // the count, 0 at the end of the file, -1 on a read error.
  int next(char* out, int max) {
    int n = 0;
    while (n < max) {
      if (pos_ == len_ && !fill()) return error_ ? -1 : n;
      char c = buf_[pos_++];
      out[n++] = c;
      ++offset_;
      if (c == '\n') break;
    }
    return n;
  }

  // Passes over the rest of the current line and its line feed.
  bool skip_line() {
    for (;;) {
      if (pos_ == len_ && !fill()) return !error_;
      const void* lf = memchr(buf_ + pos_, '\n', len_ - pos_);
      size_t take = lf ? static_cast<size_t>(static_cast<const char*>(lf) - (buf_ + pos_)) + 1
                       : len_ - pos_;
      pos_ += take;
      offset_ += static_cast<off_t>(take);
      if (lf) return true;
    }
  }

  off_t offset() const { return offset_; }

 private:
  bool fill() {
    ssize_t got;
    do {
      got = ::read(fd_, buf_, sizeof buf_);
    } while (got < 0 && errno == EINTR);
    if (got < 0) error_ = true;
    pos_ = 0;
    len_ = got > 0 ? static_cast<size_t>(got) : 0;
    return len_ > 0;
  }

  int fd_;
  char buf_[4096];
  size_t pos_ = 0;
  size_t len_ = 0;
  off_t offset_ = 0;
  bool error_ = false;
};

bool opens_section(const char* line, int len, const char* section, size_t section_len) {
  return static_cast<size_t>(len) >= section_len + 2 && memcmp(line + 1, section, section_len) == 0 &&
         line[1 + section_len] == ']';
}

bool is_key_line(const char* line, int len, const char* key, size_t key_len) {
  return static_cast<size_t>(len) > key_len && memcmp(line, key, key_len) == 0 &&
         line[key_len] == '=';
}

// Copies src (n bytes) into out of len bytes, cut to len - 1, with a NUL.
int copy_cut(char* out, int len, const char* src, size_t n) {
  size_t count = n < static_cast<size_t>(len - 1) ? n : static_cast<size_t>(len - 1);
  memcpy(out, src, count);
  out[count] = '\0';
  return static_cast<int>(count);
}

}  // namespace

MallocText ini_to_utf8(const char* legacy) {
  char* out = nullptr;
  if (legacy == nullptr || !legacy_to_utf8(legacy, &out, nullptr, nullptr)) return nullptr;
  return MallocText(out);
}

IniScan ini_scan(int fd, const char* section, const char* key, char* line, int size) {
  IniScan scan;
  PieceReader reader(fd);
  const size_t section_len = strlen(section);
  const size_t key_len = strlen(key);
  bool in_section = false;
  bool after_lf = true;  // the byte before the next piece ends a line
  off_t short_start = -1;
  bool short_starts_line = true;
  for (;;) {
    const off_t start = reader.offset();
    const bool starts_line = after_lf;
    int n = reader.next(line, size - 1);
    if (n < 0) return scan;
    if (n == 0) {
      scan.outcome = IniScan::END_OF_FILE;
      scan.stop = start;
      scan.line_start = starts_line;
      scan.short_tail = short_start;
      scan.short_tail_line_start = short_starts_line;
      return scan;
    }
    const bool ended = line[n - 1] == '\n';
    after_lf = ended;
    short_start = -1;
    if (n <= 2) {
      if (!ended) {
        short_start = start;
        short_starts_line = starts_line;
      }
      continue;
    }
    int len = ended ? n - 1 : n;
    line[len] = '\0';
    if (line[0] == '[') {
      if (!in_section) {
        in_section = opens_section(line, len, section, section_len);
        scan.section_found = in_section;
      } else if (line[len - 1] == ']') {
        scan.outcome = IniScan::SECTION_ENDED;
        scan.stop = start;
        scan.line_start = starts_line;
        return scan;
      }
    }
    if (in_section && is_key_line(line, len, key, key_len)) {
      if (!ended && !reader.skip_line()) return scan;
      scan.outcome = IniScan::KEY_FOUND;
      scan.length = len;
      scan.stop = start;
      scan.line_end = reader.offset();
      scan.line_start = starts_line;
      return scan;
    }
  }
}

int ini_find(const char* section, const char* key, const char* path, char* line, int size) {
  if (line == nullptr || size < 1) return 0;
  line[0] = '\0';
  // A one-byte buffer holds no byte of a line and would never reach the end.
  if (section == nullptr || key == nullptr || size < 2) return 0;
  UniqueFd fd(open_regular_read(path, false));
  if (!fd) return 0;
  IniScan scan = ini_scan(fd.get(), section, key, line, size);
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
  if (out == nullptr || len < 1) return 0;
  out[0] = '\0';
  char line[INI_LINE_SIZE];
  int found = ini_find(section, key, path, line, sizeof line);
  if (found > 0) {
    size_t skip = strlen(key) + 1;
    return copy_cut(out, len, line + skip, static_cast<size_t>(found) - skip);
  }
  if (default_value == nullptr) return 0;
  return copy_cut(out, len, default_value, strlen(default_value));
}

int ini_get_string_conv(const char* section, const char* key, const char* default_value,
                        char* out, int len, const char* path) {
  if (out == nullptr || len < 1) return 0;
  out[0] = '\0';
  // A default that does not convert counts as "".
  MallocText default_utf8 = ini_to_utf8(default_value ? default_value : "");
  const char* fallback = default_utf8 && default_value ? default_value : "";
  const char* fallback_utf8 = default_utf8 ? default_utf8.get() : "";
  // Whatever cannot be looked up or converted back gives the default, so a
  // caller never sees a half-converted value.
  auto give_default = [&]() {
    copy_cut(out, len, fallback, strlen(fallback));
    return static_cast<int>(strlen(fallback_utf8));
  };
  MallocText section_utf8 = ini_to_utf8(section);
  MallocText key_utf8 = ini_to_utf8(key);
  if (!section_utf8 || !key_utf8) return give_default();
  // The file's text may take up to six times the bytes of the caller's.
  if (len > INT_MAX / 6) return give_default();
  MallocText value(static_cast<char*>(calloc(static_cast<size_t>(len), 6)));
  if (!value) return give_default();
  int count = ini_get_string(section_utf8.get(), key_utf8.get(), fallback_utf8, value.get(),
                             len * 6, path);
  char* legacy = nullptr;
  if (!utf8_to_legacy(value.get(), &legacy, nullptr, nullptr)) return give_default();
  MallocText legacy_value(legacy);
  copy_cut(out, len, legacy, strlen(legacy));
  return count;
}
