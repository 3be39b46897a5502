#include <cstring>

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
