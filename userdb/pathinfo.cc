#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include "base/byte_order.h"
#include "base/io.h"
#include "base/safe_fs.h"
#include "base/unique_fd.h"
#include "userdb/header.h"
#include "userdb/record.h"

namespace {

// A new path-info file with its header, or empty; *created when this call
// made it. Written under a temporary name, synced and linked in without
// replacing, so a cut never leaves it cut inside its header, and a file
// that exists but could not be opened is never truncated.
UniqueFd create_pathinfo(bool* created) {
  *created = false;
  const char* name = nullptr;
  UniqueFd dirfd = open_parent_dir(pathinfo_path, &name);
  if (!dirfd) return UniqueFd();
  unsigned char header[PDB_HEADER_SIZE];
  memcpy(header, PATHINFO_SIGNATURE, SIGNATURE_SIZE);
  be32_put(FORMAT_VERSION, header + SIGNATURE_SIZE);
  // The process's umask narrows the mode as it would for a plain create.
  const mode_t mask = umask(0);
  umask(mask);
  ReplacementFile file;
  bool existed = false;
  if (!file.open(dirfd.get(), name, 0644 & ~mask) || !write_all(file.fd(), header, sizeof header)) return UniqueFd();
  *created = file.commit_new(&existed);
  if (!*created && !existed) return UniqueFd();
  return open_regular(pathinfo_path, O_RDWR | O_NOFOLLOW);
}

}  // namespace

uint32_t pdb_append(const char* dir) {
  if (dir == nullptr || dir[0] == '\0') return 0;
  bool created = false;
  UniqueFd fd = open_regular(pathinfo_path, O_RDWR);
  if (!fd && errno == ENOENT) {
    fd = create_pathinfo(&created);
  }
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0) return 0;
  // A file cut short inside its header would hand out a header position.
  if (st.st_size < PDB_HEADER_SIZE || st.st_size > static_cast<off_t>(UINT32_MAX)) return 0;
  // What an append cut short left has no NUL: a string never starts
  // right after it, but after a NUL of its own.
  std::string bytes;
  char last = '\0';
  if (st.st_size > PDB_HEADER_SIZE && (pread_full(fd.get(), &last, 1, st.st_size - 1) != 1 || last != '\0')) {
    bytes.push_back('\0');
  }
  bytes += dir;
  bytes.push_back('\0');
  if (static_cast<uint64_t>(st.st_size) + bytes.size() > UINT32_MAX) return 0;
  if (pwrite_full(fd.get(), bytes.data(), bytes.size(), st.st_size) != bytes.size()) {
    // A string cut short would stay at the end: the file goes back to what it was.
    if (created) unlink(pathinfo_path);
    else if (ftruncate(fd.get(), st.st_size) != 0) return 0;  // nothing more can be done
    return 0;
  }
  return static_cast<uint32_t>(st.st_size) + (bytes.size() - strlen(dir) - 1);
}
