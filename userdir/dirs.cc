#include "userdir/userdir.h"

char users_dir[PATH_BUFFER_SIZE];
char original_dir[PATH_BUFFER_SIZE];
char systemdic_dir[PATH_BUFFER_SIZE];
