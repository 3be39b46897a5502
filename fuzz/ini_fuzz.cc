// Fuzzes the settings-file reads and sets. Input: a FuzzedDataProvider
// stream: section, key, value and default as random-length strings (each
// up to its first NUL), then the settings file's bytes; from the end, a
// choice between the plain and the converting set, and the buffer sizes.
// Reads must stay within their buffers. A set that gives 0 must leave the
// file as it was; one that gives 1 must make the key read back as the value
// set, whenever the key line and header it writes can be read at all (no
// line feed in them, a key not starting with "[", lines that fit a read).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "tests/support/files.h"
#include "vimu/ini.h"
#include "vimu/legacy.h"

namespace {

// The longest line a read judges in one piece, without its line feed.
constexpr size_t MAX_LINE = 2046;

std::string settings_path;

struct FreeText {
  void operator()(char* p) const { free(p); }
};
using Text = std::unique_ptr<char, FreeText>;

// The UTF-8 form of internal-charset text, or null when it does not
// convert exactly.
Text exact_utf8(const std::string& legacy) {
  char* out = nullptr;
  int replaced = 0;
  if (!legacy_to_utf8(legacy.c_str(), &out, nullptr, &replaced)) return nullptr;
  Text text(out);
  if (replaced != 0) return nullptr;
  return text;
}

// Whether the header and key line a set writes are read back as written.
bool readable(const std::string& section, const std::string& key, const std::string& value) {
  auto no_lf = [](const std::string& s) { return s.find('\n') == std::string::npos; };
  return no_lf(section) && no_lf(key) && no_lf(value) && (key.empty() || key[0] != '[') &&
         section.size() + 2 <= MAX_LINE && key.size() + 1 + value.size() <= MAX_LINE &&
         key.size() + value.size() >= 1;
}

std::string c_text(const std::string& s) { return std::string(s.c_str()); }

void check_reads(const std::string& section, const std::string& key, const std::string& fallback,
                 int line_size, int len) {
  const char* path = settings_path.c_str();
  std::vector<char> line(static_cast<size_t>(line_size > 0 ? line_size : 1), 'x');
  int found = ini_find(section.c_str(), key.c_str(), path, line.data(), line_size);
  FUZZ_CHECK(found >= 0 && (found == 0 || found < line_size));
  if (found > 0) {
    FUZZ_CHECK(line[static_cast<size_t>(found)] == '\0');
    FUZZ_CHECK(memcmp(line.data(), key.data(), key.size()) == 0 && line[key.size()] == '=');
  }
  ini_get_int(section.c_str(), key.c_str(), 7, path);

  std::vector<char> out(static_cast<size_t>(len), 'x');
  int copied =
      ini_get_string(section.c_str(), key.c_str(), fallback.c_str(), out.data(), len, path);
  FUZZ_CHECK(copied >= 0 && copied < len && out[static_cast<size_t>(copied)] == '\0');
  std::fill(out.begin(), out.end(), 'x');
  ini_get_string_conv(section.c_str(), key.c_str(), fallback.c_str(), out.data(), len, path);
  FUZZ_CHECK(memchr(out.data(), '\0', out.size()) != nullptr);
}

void check_plain_set(const std::string& section, const std::string& key, const std::string& value,
                     const std::string& before) {
  const char* path = settings_path.c_str();
  if (ini_set_string(section.c_str(), key.c_str(), value.c_str(), path) != 1) {
    FUZZ_CHECK(read_file(settings_path) == before);
    return;
  }
  if (!readable(section, key, value)) return;
  std::vector<char> out(MAX_LINE + 1);
  int copied = ini_get_string(section.c_str(), key.c_str(), "\x01 absent", out.data(),
                              static_cast<int>(out.size()), path);
  FUZZ_CHECK(copied == static_cast<int>(value.size()) && value == out.data());
}

void check_converting_set(const std::string& section, const std::string& key,
                          const std::string& value, const std::string& before) {
  const char* path = settings_path.c_str();
  if (ini_set_string_conv(section.c_str(), key.c_str(), value.c_str(), path) != 1) {
    FUZZ_CHECK(read_file(settings_path) == before);
    return;
  }
  Text section_utf8 = exact_utf8(section);
  Text key_utf8 = exact_utf8(key);
  Text value_utf8 = exact_utf8(value);
  if (!section_utf8 || !key_utf8 || !value_utf8 ||
      !readable(section_utf8.get(), key_utf8.get(), value_utf8.get())) {
    return;
  }
  // Only a value that comes back from UTF-8 unchanged can be read back.
  char* back = nullptr;
  int replaced = 0;
  if (!utf8_to_legacy(value_utf8.get(), &back, nullptr, &replaced)) return;
  Text round_trip(back);
  if (replaced != 0 || value != back) return;
  std::vector<char> out(MAX_LINE + 1);
  ini_get_string_conv(section.c_str(), key.c_str(), "", out.data(), static_cast<int>(out.size()),
                      path);
  FUZZ_CHECK(value == out.data());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  settings_path = fuzz_scratch_dir() + "/vimuzo.aen";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  bool converting = input.ConsumeIntegral<uint8_t>() & 1;
  int line_size = input.ConsumeIntegralInRange<int>(0, 2047);
  int len = input.ConsumeIntegralInRange<int>(1, 64);
  std::string section = c_text(input.ConsumeRandomLengthString(64));
  std::string key = c_text(input.ConsumeRandomLengthString(64));
  std::string value = c_text(input.ConsumeRandomLengthString(MAX_LINE + 8));
  std::string fallback = c_text(input.ConsumeRandomLengthString(32));
  std::string file = input.ConsumeRemainingBytesAsString();
  FUZZ_CHECK(write_file(settings_path, file));

  check_reads(section, key, fallback, line_size, len);
  if (converting) {
    check_converting_set(section, key, value, file);
  } else {
    check_plain_set(section, key, value, file);
  }
  return 0;
}
