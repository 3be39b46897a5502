#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "base/safe_fs.h"
#include "base/unique_fd.h"
#include "userdb/header.h"
#include "userdb/record.h"

namespace {

// A new path-info file with its header, or null. Exclusive creation: a
// file that exists but could not be opened is never truncated.
UniqueFile create_pathinfo() {
  UniqueFd fd(open(pathinfo_path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return nullptr;
  UniqueFile file(fdopen(fd.get(), "wb+"));
  if (!file) {
    unlink(pathinfo_path);
    return nullptr;
  }
  fd.release();
  if (fwrite(PATHINFO_SIGNATURE, 1, SIGNATURE_SIZE, file.get()) != SIGNATURE_SIZE ||
      write_be32(file.get(), FORMAT_VERSION) != 4) {
    file.reset();
    unlink(pathinfo_path);
    return nullptr;
  }
  return file;
}

}  // namespace

uint32_t pdb_append(const char* dir) {
  if (dir == nullptr || dir[0] == '\0') return 0;
  UniqueFile file;
  if (UniqueFd fd = open_regular(pathinfo_path, O_RDWR)) {
    file.reset(fdopen(fd.get(), "rb+"));
    if (!file) return 0;
    fd.release();
    if (fseek(file.get(), 0, SEEK_END) != 0) return 0;
  } else if (errno != ENOENT) {
    return 0;  // there, but not a regular file or not to be opened
  } else {
    file = create_pathinfo();
    if (!file) return 0;
  }
  long pos = ftell(file.get());
  // A file cut short inside its header would hand out a header position.
  if (pos < PDB_HEADER_SIZE || pos > static_cast<long>(UINT32_MAX)) return 0;
  size_t length = strlen(dir) + 1;
  if (fwrite(dir, 1, length, file.get()) != length) return 0;
  if (fclose(file.release()) != 0) return 0;
  return static_cast<uint32_t>(pos);
}
