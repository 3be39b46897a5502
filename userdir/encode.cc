#include <cstring>
#include <string>
#include <vector>

#include "userdir/userdir.h"

namespace {

constexpr const char SLASH_CODE[] = "%2f";
constexpr size_t SLASH_CODE_SIZE = 3;

// The replacement for a name that would otherwise be "." or "..", or null.
const char* whole_name_code(const char* name) {
  if (strcmp(name, ".") == 0) return "%2e";
  if (strcmp(name, "..") == 0) return "%2e%2e";
  return nullptr;
}

// Encoded length of name, counted no further than limit + 1 so that an
// over-long name costs no more than the buffer it does not fit.
size_t encoded_length(const char* name, size_t limit) {
  const char* whole = whole_name_code(name);
  if (whole != nullptr) return strlen(whole);
  size_t length = 0;
  for (const char* p = name; *p != '\0' && length <= limit; ++p) {
    length += *p == '/' ? SLASH_CODE_SIZE : 1;
  }
  return length;
}

}  // namespace

int user_dir_encode(const char* name, char* out) {
  if (name == nullptr) return 0;
  const char* whole = whole_name_code(name);
  if (whole != nullptr) {
    if (out != nullptr) strcpy(out, whole);
    return static_cast<int>(strlen(whole));
  }
  int length = 0;
  for (const char* p = name; *p != '\0'; ++p) {
    if (*p == '/') {
      if (out != nullptr) memcpy(out + length, SLASH_CODE, SLASH_CODE_SIZE);
      length += SLASH_CODE_SIZE;
    } else {
      if (out != nullptr) out[length] = *p;
      ++length;
    }
  }
  if (out != nullptr) out[length] = '\0';
  return length;
}

int user_dir_decode(const char* dirname, char* out) {
  if (dirname == nullptr) return 0;
  const char* whole = nullptr;
  if (strcmp(dirname, "%2e") == 0) whole = ".";
  if (strcmp(dirname, "%2e%2e") == 0) whole = "..";
  if (whole != nullptr) {
    if (out != nullptr) strcpy(out, whole);
    return static_cast<int>(strlen(whole));
  }
  int length = 0;
  for (const char* p = dirname; *p != '\0'; ++length) {
    char c = *p;
    if (strncmp(p, SLASH_CODE, SLASH_CODE_SIZE) == 0) {
      c = '/';
      p += SLASH_CODE_SIZE;
    } else {
      ++p;
    }
    if (out != nullptr) out[length] = c;
  }
  if (out != nullptr) out[length] = '\0';
  return length;
}

int user_dir_path(const char* name, char* out) {
  if (name == nullptr || out == nullptr) return 0;
  size_t base = strnlen(users_dir, PATH_BUFFER_SIZE);
  // Room for the encoded name between users_dir and the "/" and NUL.
  if (base + 2 > PATH_BUFFER_SIZE) return 0;
  size_t room = PATH_BUFFER_SIZE - base - 2;
  size_t length = encoded_length(name, room);
  if (length == 0 || length > room) return 0;
  memcpy(out, users_dir, base);
  user_dir_encode(name, out + base);
  out[base + length] = '/';
  out[base + length + 1] = '\0';
  return static_cast<int>(base + length + 1);
}

void user_dir_alias_samples(const char* name, std::vector<std::string>* samples) {
  samples->clear();
  if (name == nullptr || *name == '\0') return;
  std::vector<char> encoded(static_cast<size_t>(user_dir_encode(name, nullptr)) + 1);
  user_dir_encode(name, encoded.data());
  const std::string dirname(encoded.data());
  std::vector<std::string> names;
  if (dirname == "%2e" || dirname == "%2e%2e") {
    names = {dirname == "%2e" ? "." : "..", dirname};
  } else {
    std::vector<size_t> escapes;
    for (size_t at = dirname.find(SLASH_CODE); at != std::string::npos;
         at = dirname.find(SLASH_CODE, at + SLASH_CODE_SIZE)) {
      escapes.push_back(at);
    }
    // Each varied escape is a "/" or the three bytes themselves.
    std::vector<size_t> varied;
    for (size_t i = 0; i < escapes.size(); ++i) {
      if (escapes.size() <= 4 || i < 2 || i + 2 >= escapes.size()) varied.push_back(i);
    }
    for (unsigned mask = 0; mask < 1u << varied.size(); ++mask) {
      std::string spelled;
      size_t from = 0;
      for (size_t i = 0, v = 0; i < escapes.size(); ++i) {
        bool slash = v < varied.size() && varied[v] == i && (mask & (1u << v++)) != 0;
        spelled.append(dirname, from, escapes[i] - from);
        spelled += slash ? "/" : SLASH_CODE;
        from = escapes[i] + SLASH_CODE_SIZE;
      }
      spelled.append(dirname, from, std::string::npos);
      names.push_back(spelled);
    }
  }
  for (const std::string& other : names) {
    if (other != name) samples->push_back(other);
  }
}
