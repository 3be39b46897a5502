// The UTF-8 / UTF-16 conversions with the SIMD kernels of a chosen level,
// or by the per-character loop alone (NONE). The public conversions of
// <vimu/utf.h> and <vimu/utf_buffer.h> take the best level the processor
// runs; the tests and the fuzz target hold every level to the
// per-character loop. Arguments and results as in those headers. No state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codeconv/utf_simd.h"

// utf16_to_utf8 with the kernels of level, one this processor runs.
int utf16_to_utf8_by(SimdLevel level, const uint16_t* src, char** out, const char* replacement,
                     int* replaced);
// utf8_to_utf16 with the kernels of level, one this processor runs.
int utf8_to_utf16_by(SimdLevel level, const char* src, uint16_t** out, const char* replacement,
                     int* replaced);
// vimu_utf_utf8_to_utf16 with the kernels of level, one this processor runs.
size_t utf8_to_utf16_buffer_by(SimdLevel level, const char* src, size_t len, uint16_t* dst,
                               size_t dst_units, size_t* stop, int* replaced);
// vimu_utf_utf16_to_utf8 with the kernels of level, one this processor runs.
size_t utf16_to_utf8_buffer_by(SimdLevel level, const uint16_t* src, size_t len, char* dst,
                               size_t dst_bytes, size_t* stop, int* replaced);
