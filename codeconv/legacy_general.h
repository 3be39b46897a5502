// The legacy conversions to and from UTF-16 without their EUC-JP fast
// path: the whole-string conversion, its scan and the second pass alone,
// as the conversions ran before that path existed. Same arguments,
// results and converters as <vimu/legacy.h>; the tests and the fuzz
// target hold the fast path to these.
#pragma once

#include <cstdint>

// legacy_to_utf16 by the general path only.
int legacy_to_utf16_general(const char* src, uint16_t** out, const char* replacement,
                            int* replaced);
// utf16_to_legacy by the general path only.
int utf16_to_legacy_general(const uint16_t* src, char** out, const char* replacement,
                            int* replaced);
