// One call of a converter onto the end of a growing result.
#include "codeconv/iconv_step.h"

#include <cerrno>

Step convert(iconv_t cd, const char* in, size_t length, Result* out) {
  size_t start = out->used();
  char* in_ptr = const_cast<char*>(in);
  size_t in_left = length;
  for (;;) {
    // Taken afresh each round, since grow may move the buffer, while in_ptr and in_left resume
    // where iconv stopped.
    char* out_ptr = out->data() + out->used();
    size_t out_left = out->room();
    size_t r = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
    int err = errno;
    out->set_used(static_cast<size_t>(out_ptr - out->data()));
    if (r != static_cast<size_t>(-1)) return Step::CONVERTED;
    if (err != E2BIG) {
      // Drops the output of earlier rounds too.
      out->set_used(start);
      return Step::REFUSED;
    }
    // Asks for more than the room left, or grow would return without enlarging anything.
    if (!out->grow(out->room() + 1)) return Step::NO_MEMORY;
  }
}
