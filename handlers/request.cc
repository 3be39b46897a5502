/*
 * Decodes requests field by field through one ByteReader, head first.
 */
#include "handlers/request.h"

bool request_head(ByteReader* fields, int32_t* pid) { return fields->skip(1) && fields->le32(pid); }

bool decode_name_request(const Request& request, NameRequest* out) {
  ByteReader fields = request_reader(request);
  size_t length = 0;
  // On failure pid may already be set, but length and rest are untouched.
  if (!request_head(&fields, &out->pid) || !fields.string(&out->name, &length)) return false;
  out->length = static_cast<int>(length);
  out->rest = fields;
  return true;
}
