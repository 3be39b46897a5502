/* A loadable module that attaches through the library, as an input-method
 * module loaded into another program does. Build against an installed
 * tree with
 *   cc -shared -fPIC attach_module.c -o attach_module.so \
 *      $(pkg-config --cflags --libs vimu) */
#include <stddef.h>

#include <vimu/vimu.h>

/* Holds name for the process that loaded the module and gives the user's
 * directory; a result code of <vimu/result.h>. */
int attach_module_attach(const char* name, char* dir, int dir_size) {
  return mng_attach_user(name, 0, NULL, dir, dir_size, MNG_TIMEOUT_MS);
}

/* Lets name go again. */
int attach_module_detach(const char* name) {
  return mng_detach_user(name, MNG_TIMEOUT_MS);
}
