#include "handlers/request.h"

bool request_head(ByteReader* fields, int32_t* pid) { return fields->skip(1) && fields->le32(pid); }

bool request_pid_and_name(ByteReader* fields, int32_t* pid, const char** name, int* length) {
  size_t n = 0;
  if (!request_head(fields, pid) || !fields->string(name, &n)) return false;
  *length = static_cast<int>(n);
  return true;
}
