#include "settings/ini_scan.h"

#include <climits>
#include <cstring>

#include "vimu/legacy.h"

namespace {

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

IniScan ini_scan(PieceSource& reader, const char* section, const char* key, char* line,
                 int size) {
  IniScan scan;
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

IniSplice ini_splice(const IniScan& scan) {
  IniSplice splice;
  // A short last piece without a line feed stays behind the new text.
  const bool before_tail = scan.outcome == IniScan::END_OF_FILE && scan.short_tail >= 0;
  splice.head_end = before_tail ? scan.short_tail : scan.stop;
  // The new text must start a line of its own, also after a last line
  // without a line feed or inside a long line.
  splice.line_feed_first = !(before_tail ? scan.short_tail_line_start : scan.line_start);
  splice.header = !scan.section_found;
  switch (scan.outcome) {
    case IniScan::KEY_FOUND:
      // The whole old key line goes, however long it was.
      splice.tail_start = scan.line_end;
      break;
    case IniScan::SECTION_ENDED:
      splice.tail_start = scan.stop;
      break;
    default:
      splice.tail_start = before_tail ? scan.short_tail : -1;
  }
  return splice;
}

std::string ini_new_lines(const IniSplice& splice, const char* section, const char* key,
                          const char* value) {
  std::string lines;
  if (splice.line_feed_first) lines += '\n';
  if (splice.header) lines.append("[").append(section).append("]\n");
  lines.append(key).append("=").append(value).append("\n");
  return lines;
}

MallocText ini_to_utf8(const char* legacy) {
  char* out = nullptr;
  if (legacy == nullptr || !legacy_to_utf8(legacy, &out, nullptr, nullptr)) return nullptr;
  return MallocText(out);
}

bool ini_names_to_utf8(const char* section, const char* key, const char* value,
                       MallocText out[3]) {
  out[0] = ini_to_utf8(section);
  out[1] = ini_to_utf8(key);
  out[2] = ini_to_utf8(value);
  return out[0] && out[1] && out[2];
}

int ini_get_string_from(IniLookup& lookup, const char* section, const char* key,
                        const char* default_value, char* out, int len) {
  if (out == nullptr || len < 1) return 0;
  out[0] = '\0';
  char line[INI_LINE_SIZE];
  int found = lookup.find(section, key, line, sizeof line);
  if (found > 0) {
    size_t skip = strlen(key) + 1;
    return copy_cut(out, len, line + skip, static_cast<size_t>(found) - skip);
  }
  if (default_value == nullptr) return 0;
  return copy_cut(out, len, default_value, strlen(default_value));
}

int ini_get_string_conv_from(IniLookup& lookup, const char* section, const char* key,
                             const char* default_value, char* out, int len) {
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
  int count = ini_get_string_from(lookup, section_utf8.get(), key_utf8.get(), fallback_utf8,
                                  value.get(), len * 6);
  char* legacy = nullptr;
  if (!utf8_to_legacy(value.get(), &legacy, nullptr, nullptr)) return give_default();
  MallocText legacy_value(legacy);
  copy_cut(out, len, legacy, strlen(legacy));
  return count;
}
