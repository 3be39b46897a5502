// Conversion between the internal legacy charset (EUC-JP by default) and
// UTF-16 / UTF-8 through libc's iconv. Same result and ownership rules as
// <vimu/utf.h>. Converters are opened on first use and kept for the
// process's life; a failed open is remembered. Not thread-safe.
#pragma once

#include <stdint.h>

#include "vimu/decl.h"

VIMU_BEGIN_DECLS

// Internal charset to UTF-16 (host order, no byte-order mark).
int legacy_to_utf16(const char* src, uint16_t** out, const char* replacement, int* replaced);
// UTF-16 to the internal charset.
int utf16_to_legacy(const uint16_t* src, char** out, const char* replacement, int* replaced);
// Internal charset to UTF-8, by way of UTF-16.
int legacy_to_utf8(const char* src, char** out, const char* replacement, int* replaced);
// UTF-8 to the internal charset, by way of UTF-16.
int utf8_to_legacy(const char* src, char** out, const char* replacement, int* replaced);

VIMU_END_DECLS

#ifdef __cplusplus
// The configuration reader is C++ (<vimu/conf.h>), and so is this entry.
class CMCNF_CONF;

// Takes the charset names from section "CodeConvert/LocaleName" of conf
// (keys UTF8, EUC, SHIFT); the names point into conf. Always 1.
int codeconv_configure(CMCNF_CONF* conf);
#endif
