#include "settings/ini_text.h"

#include "settings/ini_scan.h"
#include "settings/ini_source.h"

namespace {

class TextLookup : public IniLookup {
 public:
  explicit TextLookup(const std::string& text) : text_(text) {}
  int find(const char* section, const char* key, char* line, int size) override {
    if (line == nullptr || size < 1) return 0;
    line[0] = '\0';
    if (section == nullptr || key == nullptr || size < 2) return 0;
    TextPieces pieces(text_);
    IniScan scan = ini_scan(pieces, section, key, line, size);
    if (scan.outcome != IniScan::KEY_FOUND) {
      line[0] = '\0';
      return 0;
    }
    return scan.length;
  }

 private:
  const std::string& text_;
};

}  // namespace

int ini_text_get_string(const std::string& text, const char* section, const char* key,
                        const char* default_value, char* out, int len) {
  TextLookup lookup(text);
  return ini_get_string_from(lookup, section, key, default_value, out, len);
}

int ini_text_get_string_conv(const std::string& text, const char* section, const char* key,
                             const char* default_value, char* out, int len) {
  TextLookup lookup(text);
  return ini_get_string_conv_from(lookup, section, key, default_value, out, len);
}

int ini_text_set_string(std::string* text, const char* section, const char* key,
                        const char* value) {
  if (text == nullptr || section == nullptr || key == nullptr || value == nullptr) return 0;
  char line[INI_LINE_SIZE];
  TextPieces pieces(*text);
  IniSplice splice = ini_splice(ini_scan(pieces, section, key, line, sizeof line));
  std::string out = text->substr(0, static_cast<size_t>(splice.head_end));
  out += ini_new_lines(splice, section, key, value);
  if (splice.tail_start >= 0) out.append(*text, static_cast<size_t>(splice.tail_start));
  *text = std::move(out);
  return 1;
}

int ini_text_set_string_conv(std::string* text, const char* section, const char* key,
                             const char* value) {
  MallocText utf8[3];
  if (!ini_names_to_utf8(section, key, value, utf8)) return 0;
  return ini_text_set_string(text, utf8[0].get(), utf8[1].get(), utf8[2].get());
}
