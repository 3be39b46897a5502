/* A client of the library layer in C, as an input-method program uses it:
 * attach to a user (hold the name, learn the directory), put the user's
 * settings file in place, read the user dictionary it names, let the name
 * go, and convert text to and from the legacy charset. Build against an
 * installed tree with
 *   cc session.c $(pkg-config --cflags --libs vimu)
 * Usage: session NAME */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vimu/vimu.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s NAME\n", argv[0]);
    return 2;
  }
  const char* name = argv[1];
  char dir[MNG_DIR_MAX];
  ResultCode result = mng_attach_user(name, 0, NULL, dir, sizeof dir, MNG_TIMEOUT_MS);
  if (result != MNG_OK) {
    fprintf(stderr, "attach %s: %s\n", name, mng_result_name(result));
    return 1;
  }
  result = mng_prepare_user(name, dir, sizeof dir, MNG_TIMEOUT_MS);
  if (result != MNG_OK) {
    fprintf(stderr, "prepare %s: %s\n", name, mng_result_name(result));
    (void)mng_detach_user(name, MNG_TIMEOUT_MS);
    return 1;
  }
  char settings[MNG_DIR_MAX + sizeof "vimuzo.aen"];
  snprintf(settings, sizeof settings, "%svimuzo.aen", dir);
  char dictionary[1024];
  ini_get_string("辞書セット１", "ユーザー辞書", "", dictionary, sizeof dictionary, settings);
  printf("settings: %s\nuser dictionary: %s\n", settings, dictionary);

  result = mng_detach_user(name, MNG_TIMEOUT_MS);
  if (result != MNG_OK) {
    fprintf(stderr, "detach %s: %s\n", name, mng_result_name(result));
    return 1;
  }

  /* EUC-JP has no circled digits: the conversion succeeds, writes the
   * replacement ("?" when none is given) and sets the flag. */
  char* legacy = NULL;
  int replaced = 0;
  if (!utf8_to_legacy("辞書①", &legacy, NULL, &replaced)) {
    fprintf(stderr, "conversion failed\n");
    return 1;
  }
  char* back = NULL;
  if (!legacy_to_utf8(legacy, &back, NULL, NULL)) {
    free(legacy);
    fprintf(stderr, "conversion failed\n");
    return 1;
  }
  printf("EUC-JP: %zu bytes, replaced %d, back: %s\n", strlen(legacy), replaced, back);
  free(back);
  free(legacy);
  return 0;
}
