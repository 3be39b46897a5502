// The configuration object, its loading from the server, client and user
// files, and lookups.
#include "vimu/conf.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "conf/conf_internal.h"

namespace {

constexpr char DEFAULT_DIR[] = "/etc/opt/vimuzo";
constexpr char SERVER_FILE[] = "vimuzoserver.cf";
constexpr char CLIENT_FILE[] = "vimuzoclient.cf";
constexpr char USER_FILE[] = ".vimuzoclient.cf";
// Longer LOGNAME or USER values name no account.
constexpr size_t LOGIN_NAME_LIMIT = 256;
constexpr size_t PASSWD_BUFFER_MAX = 1024 * 1024;

// malloc'ed "<dir>/<name>", or null when memory runs out.
char* join_path(const char* dir, const char* name) {
  size_t dir_len = strlen(dir);
  size_t name_len = strlen(name);
  char* path = static_cast<char*>(malloc(dir_len + 1 + name_len + 1));
  if (!path) return nullptr;
  memcpy(path, dir, dir_len);
  path[dir_len] = '/';
  memcpy(path + dir_len + 1, name, name_len + 1);
  return path;
}

// The variable's value when it is set and not empty, else null.
const char* env_value(const char* name) {
  const char* value = getenv(name);
  return value && *value ? value : nullptr;
}

// Reentrant account lookup, so that loading leaves the caller's own
// getpwnam() results alone. A failed lookup (out of memory included) is
// "no entry", as it is for getpwnam().
class PasswdLookup {
 public:
  PasswdLookup() = default;
  PasswdLookup(const PasswdLookup&) = delete;
  PasswdLookup& operator=(const PasswdLookup&) = delete;
  ~PasswdLookup() { free(buffer_); }

  // The entry of name, or of uid when name is null; valid until the next call.
  const passwd* find(const char* name, uid_t uid) {
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    size_t size = hint > 0 ? static_cast<size_t>(hint) : 1024;
    for (;;) {
      free(buffer_);
      buffer_ = static_cast<char*>(malloc(size));
      if (!buffer_) return nullptr;
      passwd* result = nullptr;
      int err = name ? getpwnam_r(name, &entry_, buffer_, size, &result)
                     : getpwuid_r(uid, &entry_, buffer_, size, &result);
      if (err == ERANGE && size < PASSWD_BUFFER_MAX) {
        size *= 2;
        continue;
      }
      return err == 0 ? result : nullptr;
    }
  }

 private:
  passwd entry_{};
  char* buffer_ = nullptr;
};

void delete_sections(CMCNF_CONF* conf) {
  for (CMCFS_CONFSECTION* section = conf->sections; section;) {
    CMCFS_CONFSECTION* next = section->next;
    delete section;
    section = next;
  }
  conf->sections = nullptr;
}

}  // namespace

CMCFN_CONFNODE::CMCFN_CONFNODE() : next(nullptr), key(nullptr), value(nullptr) {}

CMCFN_CONFNODE::~CMCFN_CONFNODE() {
  free(key);
  free(value);
}

CMCFS_CONFSECTION::CMCFS_CONFSECTION() : next(nullptr), name(nullptr), nodes(nullptr) {}

CMCFS_CONFSECTION::~CMCFS_CONFSECTION() {
  free(name);
  for (CMCFN_CONFNODE* node = nodes; node;) {
    CMCFN_CONFNODE* next = node->next;
    delete node;
    node = next;
  }
}

CMCNF_CONF::CMCNF_CONF() : sections(nullptr) {}

CMCNF_CONF::~CMCNF_CONF() { delete_sections(this); }

int conf_system_path(const char* file_name, char** path) {
  *path = nullptr;
  const char* dir = env_value("VIMUCONFDIR");
  if (!dir) dir = DEFAULT_DIR;
  if (strnlen(dir, CONF_PATH_MAX) == CONF_PATH_MAX) return 1;
  *path = join_path(dir, file_name);
  return *path ? 0 : -1;
}

int conf_user_path(char** path) {
  *path = nullptr;
  PasswdLookup accounts;  // owns the entry that home may point into
  const char* home = env_value("HOME");
  if (!home) {
    const char* name = env_value("LOGNAME");
    if (!name) name = env_value("USER");
    const passwd* entry = nullptr;
    if (name && strnlen(name, LOGIN_NAME_LIMIT) < LOGIN_NAME_LIMIT) entry = accounts.find(name, 0);
    // A name inherited from another account must not pick that account's file.
    if (!entry || entry->pw_uid != getuid()) entry = accounts.find(nullptr, getuid());
    if (!entry || !entry->pw_dir || !*entry->pw_dir) return 1;
    home = entry->pw_dir;
  }
  if (strnlen(home, CONF_PATH_MAX) == CONF_PATH_MAX) return 1;
  *path = join_path(home, USER_FILE);
  return *path ? 0 : -1;
}

int conf_load(CMCNF_CONF* conf, int for_server) {
  if (!conf) return -1;
  delete_sections(conf);

  char* raw = nullptr;
  int found = conf_system_path(for_server ? SERVER_FILE : CLIENT_FILE, &raw);
  ConfString path(raw);
  if (found < 0) return -1;
  if (found == 0 && conf_parse_file(conf, path.get()) < 0) return -1;
  if (for_server) return 0;

  found = conf_user_path(&raw);
  path.reset(raw);
  if (found < 0) return -1;
  if (found > 0) return 0;
  return conf_parse_file(conf, path.get()) < 0 ? -1 : 0;
}

int conf_get_string(CMCNF_CONF* conf, const char* section, const char* key,
                    const char* default_value, const char** out) {
  const char* found = default_value;
  int result = 1;
  if (conf && section && key) {
    const CMCFS_CONFSECTION* s = conf->sections;
    while (s && strcmp(s->name, section) != 0) s = s->next;
    const CMCFN_CONFNODE* node = s ? s->nodes : nullptr;
    while (node && strcmp(node->key, key) != 0) node = node->next;
    // An empty newest value hides older ones: it stands for "use the default".
    if (node && node->value[0] != '\0') {
      found = node->value;
      result = 0;
    }
  }
  if (out) *out = found;
  return result;
}

int conf_get_int(CMCNF_CONF* conf, const char* section, const char* key, int default_value,
                 int* out) {
  const char* value = nullptr;
  int result = conf_get_string(conf, section, key, "", &value);
  if (out) *out = result == 0 ? conf_to_int(value) : default_value;
  return result;
}

int conf_get_integer(CMCNF_CONF* conf, const char* section, const char* key, int default_value,
                     int* out) {
  return conf_get_int(conf, section, key, default_value, out);
}
