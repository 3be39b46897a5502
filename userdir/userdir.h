// User directories: the default path of a user, creating one from the
// installed originals and system dictionaries, copying files into it and
// removing it. Everything made in a user directory is made relative to a
// descriptor of that directory and never follows a link planted there.
#pragma once

#include <sys/types.h>

#include "daemon/state.h"

inline constexpr int COPY_BUFFER_SIZE = 131072;

// Encoded directory name of a user name ("." "%2e", ".." "%2e%2e", "/"
// "%2f"); its length, written into out when out is given.
int user_dir_encode(const char* name, char* out);
// The reverse of user_dir_encode; its length, written when out is given.
int user_dir_decode(const char* dirname, char* out);
// users_dir + encoded name + "/" into out (4096 bytes); its length, 0 when
// name is empty or the path does not fit.
int user_dir_path(const char* name, char* out);
// Copies source into a new regular file target with mode; 1 on success, 0
// with no partial target left.
int copy_file(const char* target, mode_t mode, const char* source);
// Creates ("" = the default directory) and fills a user directory: MNG_OK,
// MNG_ERR_PARAM, MNG_ERR_FILE or MNG_ERR_DIR.
ResultCode user_dir_create(const char* name, const char* dir);
// Empties and removes a user directory: MNG_OK, MNG_ERR_PARAM, MNG_ERR_FILE
// or MNG_ERR_RMDIR.
ResultCode user_dir_remove(const char* name, const char* dir);
// Owner for what is made for a user: the account named name, else default_owner.
Owner user_owner(const char* name);
