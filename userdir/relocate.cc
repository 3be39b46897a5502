// Settings relocation. The section and key names are held in EUC-JP, the
// internal charset, and converted on every access. The original settings
// file is read once into memory, every entry is read and rewritten there,
// and the result is written once, as a new file that takes the real name
// only when it is whole: no file the user can reach or swap is ever read
// back, and a crash never leaves a half-relocated settings file that the
// next prepare would keep.
#include "userdir/relocate.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/dir_entry.h"
#include "base/io.h"
#include "base/safe_fs.h"
#include "base/unique_fd.h"
#include "settings/ini_text.h"
#include "userdir/userdir.h"
#include "vimu/legacy.h"

namespace {

constexpr int VALUE_SIZE = 4096;
constexpr int DICT_SETS = 10;
constexpr int STYLE_KEYS = 30;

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
  std::string dir;       // the user directory, ending in "/"
  int dir_fd;            // open descriptor of it
  std::string settings;  // the settings text being relocated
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
  if (ini_text_set_string_conv(&r.settings, section.c_str(), key.c_str(), value.c_str()) != 1) {
    r.incomplete = true;
  }
}

bool read_value(Relocation& r, const std::string& section, const std::string& key,
                char* value) {
  value[0] = '\0';
  ini_text_get_string_conv(r.settings, section.c_str(), key.c_str(), "", value, VALUE_SIZE);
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

// The original settings file, whole, into *text; false when it is missing,
// unreadable or larger than any real settings file.
bool read_original(std::string* text) {
  std::string original = std::string(original_dir) + settings_file_name;
  UniqueFd source = open_regular_read(original.c_str(), true);
  return source && read_bounded(source.get(), SETTINGS_FILE_MAX, text);
}

// Writes the relocated text as the user's settings file, mode 0600 and the
// user's, synced and renamed into place.
bool write_settings_file(const Relocation& r) {
  ReplacementFile file;
  if (!file.open(r.dir_fd, settings_file_name, 0600)) return false;
  // Best-effort, and through the descriptor, before the file has its name.
  (void)!fchown(file.fd(), r.owner.uid, r.owner.gid);
  return write_all(file.fd(), r.settings.data(), r.settings.size()) && file.commit();
}

}  // namespace

ResultCode settings_relocate(const char* name, const char* dir) {
  if (name == nullptr || dir == nullptr) return MNG_ERR_PARAM;

  // The directory is reached without following a link the user could have
  // planted in its path, so a stored directory cannot be swapped for
  // another one.
  DirEntry entry;
  struct stat st;
  if (!dir_entry_open(dir, &entry) ||
      fstatat(entry.parent.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Only the default directory is made afresh. A stored one that cannot
    // be seen may be hidden from the daemon rather than gone: its files
    // are never written anywhere else.
    bool missing = errno == ENOENT;
    char default_dir[PATH_BUFFER_SIZE];
    bool is_default = user_dir_path(name, default_dir) > 0 && strcmp(default_dir, dir) == 0;
    return missing && is_default ? user_dir_create(name, "") : MNG_ERR_DIR;
  }
  if (!S_ISDIR(st.st_mode)) return MNG_ERR_DIR;
  UniqueFd dir_fd = dir_entry_open_dir(entry);
  if (!dir_fd) return MNG_ERR_DIR;
  return settings_relocate_at(name, dir, dir_fd.get());
}

ResultCode settings_relocate_at(const char* name, const char* dir, int dir_fd) {
  if (name == nullptr || dir == nullptr || dir_fd < 0) return MNG_ERR_PARAM;
  Relocation r{dir, dir_fd, std::string(), user_owner(name)};
  if (r.dir.size() + strlen(settings_file_name) >= PATH_BUFFER_SIZE) return MNG_ERR_DIR;
  remove_leftover_temporaries(r.dir_fd);

  if (!read_original(&r.settings)) return MNG_ERR_DIR;
  relocate_entries(r);
  if (r.incomplete) return MNG_ERR_DIR;
  return write_settings_file(r) ? MNG_OK : MNG_ERR_DIR;
}

bool settings_can_name(const char* text) {
  char* converted = nullptr;
  int replaced = 0;
  bool whole = legacy_to_utf8(text, &converted, nullptr, &replaced) != 0 && replaced == 0;
  free(converted);
  return whole;
}
