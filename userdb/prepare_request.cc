// Handler of the prepare request: makes sure the user's settings file is in
// place, relocating a fresh copy of the original when it is missing. The
// user database is only read.
#include <unistd.h>

#include <cstring>

#include "registry/proc.h"
#include "userdb/header.h"
#include "userdb/lookup.h"
#include "userdb/requests.h"
#include "userdir/relocate.h"
#include "userdir/safe_fs.h"

namespace {


// True when dir holds a settings file the daemon can read. The test opens
// without following a link or waiting on a FIFO; anything else is missing.
bool settings_file_present(const char* dir, bool* fits) {
  char path[PATH_BUFFER_SIZE];
  int n = snprintf(path, sizeof path, "%s%s", dir, settings_file_name);
  *fits = n > 0 && n < static_cast<int>(sizeof path);
  if (!*fits) return false;
  int fd = open_regular_read(path, false);
  if (fd < 0) return false;
  close(fd);
  return true;
}

}  // namespace

ResultCode handle_prepare_user(const Request& request) {
  int32_t pid = 0;
  int name_length = 0;
  const char* name = nullptr;
  if (!request_pid_and_name(request, &pid, &name, &name_length)) return MNG_ERR_REQUEST;

  ResultCode result = register_if_ok(name_length == 0 ? MNG_ERR_REQUEST : MNG_OK, pid);

  char dir[PATH_BUFFER_SIZE] = "";
  if (result == MNG_OK) {
    UniqueFile stream(udb_open(0));
    result = stream ? udb_find_user(stream.get(), name, dir, nullptr, nullptr, nullptr)
                    : MNG_ERR_FILE;
    if (result != MNG_OK) dir[0] = '\0';
  }
  // The reply must carry the name and the directory within MSG_MAX bytes.
  ReplyBuilder reply(REQ_PREPARE_USER);
  if (result == MNG_OK && !reply.fits(name_length + 1 + static_cast<int>(strlen(dir)))) {
    result = MNG_ERR_RANGE;
    dir[0] = '\0';
  }
  if (result == MNG_OK) {
    bool fits = true;
    if (!settings_file_present(dir, &fits)) {
      result = fits ? settings_relocate(name, dir) : MNG_ERR_FILE;
    }
  }
  reply.set_result(result);
  // A name too long to be echoed with the directory's NUL is left out, so
  // the reply still holds both of its strings.
  if (!reply.fits(name_length + 1)) name = "";
  reply.add_string(name);
  reply.add_string(dir);
  reply.send();
  return MNG_OK;
}
