#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/io.h"
#include "base/safe_fs.h"
#include "base/unique_fd.h"
#include "settings/ini_scan.h"
#include "settings/ini_source.h"
#include "vimu/ini.h"

namespace {

// Copies the bytes of from in [begin, end) to to; end -1 copies to the end
// of the file. A file that ends before end fails the copy rather than
// leave part of the old contents out.
bool copy_range(int from, off_t begin, off_t end, int to) {
  char buf[16384];
  off_t at = begin;
  while (end < 0 || at < end) {
    size_t want = sizeof buf;
    if (end >= 0 && end - at < static_cast<off_t>(want)) want = static_cast<size_t>(end - at);
    ssize_t got = pread_full(from, buf, want, at);
    if (got < 0) return false;
    if (got > 0 && !write_all(to, buf, static_cast<size_t>(got))) return false;
    if (static_cast<size_t>(got) < want) return end < 0;
    at += got;
  }
  return true;
}

// The default mode of a new file. umask cannot be read without setting
// it, so it is put back at once.
mode_t new_file_mode() {
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// Gives the replacement the old file's owner and mode, so that a set (the
// daemon's runs as root) never hands a user's settings to someone else.
bool take_owner_and_mode(int fd, const struct stat& old) {
  struct stat now;
  if (fstat(fd, &now) != 0) return false;
  if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
      fchown(fd, old.st_uid, old.st_gid) != 0) {
    return false;
  }
  // A change of owner may have cleared mode bits; set them after it.
  return fchmod(fd, old.st_mode & 07777) == 0;
}

// Writes the new contents that splice makes of the old file (old, or -1
// when there was none) into out.
bool write_contents(int out, int old, const IniSplice& splice, const char* section,
                    const char* key, const char* value) {
  if (splice.head_end > 0 && !copy_range(old, 0, splice.head_end, out)) return false;
  std::string lines = ini_new_lines(splice, section, key, value);
  if (!write_all(out, lines.data(), lines.size())) return false;
  return splice.tail_start < 0 || copy_range(old, splice.tail_start, -1, out);
}

}  // namespace

int ini_set_string(const char* section, const char* key, const char* value, const char* path) {
  if (section == nullptr || key == nullptr || value == nullptr) return 0;
  const char* name = nullptr;
  UniqueFd dir = open_parent_dir(path, &name);
  if (!dir) return 0;

  IniScan scan;
  struct stat old_stat;
  UniqueFd old = open_regular_read_at(dir.get(), name, false);
  if (old) {
    if (fstat(old.get(), &old_stat) != 0) return 0;
    char line[INI_LINE_SIZE];
    FilePieces pieces(old.get());
    scan = ini_scan(pieces, section, key, line, sizeof line);
    if (scan.outcome == IniScan::SCAN_ERROR) return 0;
  } else {
    // Only a name that does not exist is created. A link, a FIFO or a file
    // we cannot read was put there by someone; replacing it would lose it.
    struct stat st;
    if (fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return 0;
    scan.outcome = IniScan::END_OF_FILE;
  }

  ReplacementFile out;
  if (!out.open(dir.get(), name, old ? (old_stat.st_mode & 07777) : new_file_mode())) return 0;
  if (old && !take_owner_and_mode(out.fd(), old_stat)) return 0;
  if (!write_contents(out.fd(), old.get(), ini_splice(scan), section, key, value)) return 0;
  return out.commit() ? 1 : 0;
}

int ini_set_string_conv(const char* section, const char* key, const char* value,
                        const char* path) {
  MallocText utf8[3];
  if (!ini_names_to_utf8(section, key, value, utf8)) return 0;
  return ini_set_string(utf8[0].get(), utf8[1].get(), utf8[2].get(), path);
}
