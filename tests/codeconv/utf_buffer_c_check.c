/* The buffer conversion header read as C: strict C11 with every warning an
 * error; checked for syntax and types only, never linked. */
#include <vimu/utf_buffer.h>

size_t utf_buffer_c_check(const char* text, size_t len, uint16_t* units, size_t room);

size_t utf_buffer_c_check(const char* text, size_t len, uint16_t* units, size_t room) {
  size_t stop = 0;
  int replaced = 0;
  size_t need = vimu_utf_utf16_length_of_utf8(text, len);
  if (need > room) return VIMU_UTF_NO_ROOM;
  size_t written = vimu_utf_utf8_to_utf16(text, len, units, room, &stop, &replaced);
  if (written == VIMU_UTF_MALFORMED || written == VIMU_UTF_NULL_ARGUMENT) return stop;
  return written;
}
