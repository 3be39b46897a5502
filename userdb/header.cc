#include "userdb/header.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "base/byte_order.h"
#include "base/io.h"
#include "base/safe_fs.h"
#include "base/unique_fd.h"
#include "userdir/userdir.h"

char userinfo_path[PATH_BUFFER_SIZE];
char pathinfo_path[PATH_BUFFER_SIZE];

namespace {

// Checks the signature and version of the file at path. A file that cannot
// be opened gives MNG_ERR_FILE, or MNG_OK when it is optional; anything
// but a regular file (a FIFO would hang the start) is MNG_ERR_FILE.
ResultCode check_header(const char* path, const char* signature, bool optional) {
  UniqueFd fd = open_regular(path, O_RDONLY);
  if (!fd) return optional && errno != NOT_REGULAR_FILE ? MNG_OK : MNG_ERR_FILE;
  UniqueFile file(fdopen(fd.get(), "rb"));
  if (!file) return MNG_ERR_FILE;
  fd.release();
  char bytes[SIGNATURE_SIZE];
  uint32_t version = 0;
  if (fread(bytes, 1, SIGNATURE_SIZE, file.get()) != SIGNATURE_SIZE) return MNG_ERR_FILE;
  if (read_be32(file.get(), &version) < 4) return MNG_ERR_FILE;
  if (memcmp(bytes, signature, SIGNATURE_SIZE) != 0) return MNG_ERR_FILE;
  if (version < FORMAT_VERSION) return MNG_ERR_VERSION;
  return MNG_OK;
}

}  // namespace

int read_be32(FILE* stream, uint32_t* value) {
  if (stream == nullptr || value == nullptr) return 0;
  *value = 0;
  unsigned char bytes[4];
  size_t count = fread(bytes, 1, sizeof bytes, stream);
  if (count == sizeof bytes) *value = be32_get(bytes);
  return static_cast<int>(count);
}

int write_be32(FILE* stream, uint32_t value) {
  if (stream == nullptr) return 0;
  unsigned char bytes[4];
  be32_put(value, bytes);
  return static_cast<int>(fwrite(bytes, 1, sizeof bytes, stream));
}

ResultCode udb_check() {
  ResultCode result = check_header(USERINFO_FILE, USERINFO_SIGNATURE, false);
  if (result != MNG_OK) return result;
  result = check_header(PATHINFO_FILE, PATHINFO_SIGNATURE, true);
  if (result != MNG_OK) return result;
  snprintf(pathinfo_path, sizeof pathinfo_path, "%s", PATHINFO_FILE);
  snprintf(userinfo_path, sizeof userinfo_path, "%s", USERINFO_FILE);
  snprintf(users_dir, sizeof users_dir, "%s", USERS_DIR);
  snprintf(original_dir, sizeof original_dir, "%s", ORIGINAL_DIR);
  snprintf(systemdic_dir, sizeof systemdic_dir, "%s", SYSTEMDIC_DIR);
  return MNG_OK;
}

std::string udb_empty_file() {
  std::string bytes(UDB_HEADER_SIZE, '\0');  // no free record, every bucket empty
  memcpy(bytes.data(), USERINFO_SIGNATURE, SIGNATURE_SIZE);
  be32_put(FORMAT_VERSION, reinterpret_cast<unsigned char*>(bytes.data() + SIGNATURE_SIZE));
  return bytes;
}

void udb_create() {
  // Made whole under a temporary name and linked in without replacing: an
  // existing file, damaged or not, is never touched, nor is a link planted
  // under the name followed, and a power cut leaves either no file (the
  // next start tries again) or the whole header, never one cut short.
  const char* name = nullptr;
  UniqueFd dir = open_parent_dir(USERINFO_FILE, &name);
  if (!dir) return;
  // The process's umask narrows the mode as it would for a plain create.
  const mode_t mask = umask(0);
  umask(mask);
  ReplacementFile file;
  if (!file.open(dir.get(), name, 0644 & ~mask)) return;
  const std::string bytes = udb_empty_file();
  bool existed = false;
  if (!write_all(file.fd(), bytes.data(), bytes.size())) return;
  (void)file.commit_new(&existed);
}

FILE* udb_open(int for_update) {
  // Every request reads the file; the daemon's own reads need not stamp
  // its access time.
  UniqueFd fd(open_noatime(userinfo_path, for_update != 0 ? O_RDWR : O_RDONLY));
  if (!fd) return nullptr;
  FILE* stream = fdopen(fd.get(), for_update != 0 ? "rb+" : "rb");
  if (stream != nullptr) fd.release();
  return stream;
}
