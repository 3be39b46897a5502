// Settings relocation. The section and key names are held in EUC-JP, the
// internal charset, and converted on every file access. The relocation
// works on a private copy of the original settings file that takes its
// real name only when every entry has been rewritten, so a crash never
// leaves a half-relocated settings file that the next prepare would keep.
#include "userdir/relocate.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/dir_entry.h"
#include "base/safe_fs.h"
#include "base/unique_fd.h"
#include "settings/ini_scan.h"
#include "userdir/userdir.h"
#include "vimu/ini.h"

namespace {

constexpr int VALUE_SIZE = 4096;
constexpr int DICT_SETS = 10;
constexpr int STYLE_KEYS = 30;
constexpr char WORK_NAME[] = ".vimuzo.aen.relocating";

// EUC-JP texts: "辞書セット", "システム辞書", "ユーザー辞書", "補助辞書", "スタイル".
constexpr char DICT_SET_PREFIX[] = "\xBC\xAD\xBD\xF1\xA5\xBB\xA5\xC3\xA5\xC8";
constexpr char SYSTEM_DICT_KEY[] = "\xA5\xB7\xA5\xB9\xA5\xC6\xA5\xE0\xBC\xAD\xBD\xF1";
constexpr char USER_DICT_KEY[] = "\xA5\xE6\xA1\xBC\xA5\xB6\xA1\xBC\xBC\xAD\xBD\xF1";
constexpr char AUX_DICT_PREFIX[] = "\xCA\xE4\xBD\xF5\xBC\xAD\xBD\xF1";
constexpr char STYLE_SECTION[] = "\xA5\xB9\xA5\xBF\xA5\xA4\xA5\xEB";

enum class Kind { LINKED_DICT, COPIED_DICT };

// A number in full-width digits (EUC-JP 0xA3 0xB0 + digit).
std::string wide_number(int n) {
  std::string digits = std::to_string(n);
  std::string wide;
  for (char d : digits) {
    wide += '\xA3';
    wide += static_cast<char>(0xB0 + (d - '0'));
  }
  return wide;
}

// Dictionary-set sections 1 to 9, then 0.
std::string dict_set_section(int index) { return DICT_SET_PREFIX + wide_number((index + 1) % 10); }

struct Relocation {
  std::string dir;        // the user directory, ending in "/"
  int dir_fd;             // open descriptor of it
  std::string work_path;  // dir + WORK_NAME
  Owner owner;
  // A write-back or a copy that failed (no room, say): the settings file
  // would name what is not there, and a prepare would never repair it.
  bool incomplete = false;
};

// Only a plain entry name is placed in the user directory: a value that
// names a path elsewhere must not make the daemon read, link or write
// outside the directories it was given.
bool placeable(const char* name) {
  return name[0] != '\0' && strchr(name, '/') == nullptr && strcmp(name, ".") != 0 &&
         strcmp(name, "..") != 0 && strlen(name) < PATH_BUFFER_SIZE - 1;
}

bool absent(Relocation& r, const char* name) {
  struct stat st;
  return fstatat(r.dir_fd, name, &st, 0) != 0 && errno == ENOENT;
}

void place_link(Relocation& r, const char* name) {
  if (!placeable(name) || !absent(r, name)) return;
  std::string target = std::string(systemdic_dir) + name;
  if (target.size() >= PATH_BUFFER_SIZE) return;
  symlink_owned_at(target.c_str(), r.dir_fd, name, &r.owner);
}

void place_copy(Relocation& r, const char* name) {
  if (!placeable(name) || !absent(r, name)) return;
  std::string source = std::string(original_dir) + name;
  if (source.size() >= PATH_BUFFER_SIZE) return;
  UniqueFd source_fd = open_regular_read(source.c_str(), true);
  if (!source_fd) return;  // the installation lacks it: nothing to place
  if (copy_file_at(r.dir_fd, name, 0600, source_fd.get(), &r.owner, Durability::FILE_ONLY) != 1) {
    r.incomplete = true;
  }
}

void write_back(Relocation& r, const std::string& section, const std::string& key,
                const std::string& value) {
  if (value.size() >= PATH_BUFFER_SIZE) return;
  // The work file is synced once, when it is finished.
  if (ini_set_string_conv_durable(section.c_str(), key.c_str(), value.c_str(),
                                  r.work_path.c_str(), false) != 1) {
    r.incomplete = true;
  }
}

bool read_value(Relocation& r, const std::string& section, const std::string& key,
                char* value) {
  value[0] = '\0';
  ini_get_string_conv(section.c_str(), key.c_str(), "", value, VALUE_SIZE, r.work_path.c_str());
  return value[0] != '\0';
}

void relocate_dictionary(Relocation& r, const std::string& section, const std::string& key,
                         Kind kind) {
  char value[VALUE_SIZE];
  if (!read_value(r, section, key, value)) return;
  write_back(r, section, key, r.dir + value);
  if (kind == Kind::LINKED_DICT) {
    place_link(r, value);
  } else {
    place_copy(r, value);
  }
}

void relocate_style(Relocation& r, const std::string& key) {
  char value[VALUE_SIZE];
  if (!read_value(r, STYLE_SECTION, key, value)) return;
  const char* first_comma = strchr(value, ',');
  const char* second_comma = first_comma ? strchr(first_comma + 1, ',') : nullptr;
  if (second_comma != nullptr) {
    // The value stays as it is, so it is not written back: a value longer
    // than a line piece is read cut, and writing that back would lose the rest.
    place_copy(r, second_comma + 1);
  } else {
    place_copy(r, value);
    write_back(r, STYLE_SECTION, key, r.dir + value);
  }
}

void relocate_entries(Relocation& r) {
  for (int set = 0; set < DICT_SETS; ++set) {
    std::string section = dict_set_section(set);
    relocate_dictionary(r, section, SYSTEM_DICT_KEY, Kind::LINKED_DICT);
    relocate_dictionary(r, section, USER_DICT_KEY, Kind::COPIED_DICT);
    for (int aux = 1; aux <= 4; ++aux) {
      relocate_dictionary(r, section, AUX_DICT_PREFIX + wide_number(aux), Kind::LINKED_DICT);
    }
  }
  for (int style = 1; style <= STYLE_KEYS; ++style) {
    relocate_style(r, STYLE_SECTION + wide_number(style));
  }
}

// Gives the finished work file mode 0600 and its real name.
bool finish_settings_file(Relocation& r) {
  UniqueFd fd = open_regular_read_at(r.dir_fd, WORK_NAME, false);
  struct stat st;
  if (fd && fstat(fd.get(), &st) == 0 && st.st_nlink == 1) fchmod(fd.get(), 0600);
  if (!fd || fsync(fd.get()) != 0 ||
      renameat(r.dir_fd, WORK_NAME, r.dir_fd, settings_file_name) != 0) {
    unlinkat(r.dir_fd, WORK_NAME, 0);
    return false;
  }
  fsync(r.dir_fd);
  return true;
}

}  // namespace

ResultCode settings_relocate(const char* name, const char* dir) {
  if (name == nullptr || dir == nullptr) return MNG_ERR_PARAM;
  Relocation r{dir, -1, std::string(dir) + WORK_NAME, user_owner(name)};

  // The directory is reached without following a link the user could have
  // planted in its path, so a stored directory cannot be swapped for
  // another one.
  DirEntry entry;
  struct stat st;
  if (!dir_entry_open(dir, &entry) ||
      fstatat(entry.parent.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? user_dir_create(name, "") : MNG_ERR_DIR;
  }
  if (!S_ISDIR(st.st_mode) || r.work_path.size() >= PATH_BUFFER_SIZE) return MNG_ERR_DIR;
  UniqueFd dir_fd = dir_entry_open_dir(entry);
  if (!dir_fd) return MNG_ERR_DIR;
  r.dir_fd = dir_fd.get();

  std::string original = std::string(original_dir) + settings_file_name;
  UniqueFd source = open_regular_read(original.c_str(), true);
  if (!source || copy_file_at(r.dir_fd, WORK_NAME, 0600, source.get(), &r.owner) != 1) {
    return MNG_ERR_DIR;
  }
  relocate_entries(r);
  if (r.incomplete) {
    unlinkat(r.dir_fd, WORK_NAME, 0);
    return MNG_ERR_DIR;
  }
  return finish_settings_file(r) ? MNG_OK : MNG_ERR_DIR;
}
