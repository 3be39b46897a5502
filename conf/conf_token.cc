// Walking comma-separated lists in configuration values.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "conf/conf_internal.h"
#include "vimu/conf.h"

int conf_to_int(const char* s) {
  long value = strtol(s, nullptr, 0);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

const char* conf_token_skip(const char* s) {
  if (!s) return nullptr;
  const char* comma = strchr(s, ',');
  return comma ? comma + 1 : s + strlen(s);
}

char* conf_token_dup(const char* s, const char** rest) {
  if (rest) *rest = nullptr;
  if (!s) return nullptr;
  char* token = strndup(s, strcspn(s, ","));
  if (token && rest) *rest = conf_token_skip(s);
  return token;
}

int conf_token_int(const char* s, const char** rest) {
  if (rest) *rest = conf_token_skip(s);
  return s ? conf_to_int(s) : 0;
}
