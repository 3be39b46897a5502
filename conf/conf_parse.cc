// Parsing one configuration file into a CMCNF_CONF: the whole file is read
// into one buffer and split into lines in place; only names, keys and
// values are copied out.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "base/io.h"
#include "base/unique_fd.h"
#include "conf/conf_internal.h"
#include "vimu/conf.h"

namespace {

// The whole file, 0-terminated, with its length in *length; null when it
// cannot be read. *no_memory tells out of memory apart.
char* read_whole_file(const char* path, size_t* length, bool* no_memory) {
  *length = 0;
  *no_memory = false;
  // O_NONBLOCK: a FIFO planted under the name must not hang the load.
  UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return nullptr;
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || st.st_size < 0 || st.st_size > CONF_FILE_MAX) return nullptr;
  size_t size = static_cast<size_t>(st.st_size);
  char* text = static_cast<char*>(malloc(size + 1));
  if (!text) {
    *no_memory = true;
    return nullptr;
  }
  ssize_t got = read_full(fd.get(), text, size);
  if (got < 0) {
    free(text);
    return nullptr;
  }
  text[got] = '\0';
  *length = static_cast<size_t>(got);
  return text;
}

// The section named name (the first length bytes of name), made at the front
// of the list when there is none; null when memory runs out.
CMCFS_CONFSECTION* open_section(CMCNF_CONF* conf, const char* name, size_t length) {
  for (CMCFS_CONFSECTION* s = conf->sections; s; s = s->next) {
    if (strncmp(s->name, name, length) == 0 && s->name[length] == '\0') return s;
  }
  CMCFS_CONFSECTION* section = new (std::nothrow) CMCFS_CONFSECTION();
  if (!section) return nullptr;
  section->name = strndup(name, length);
  if (!section->name) {
    delete section;
    return nullptr;
  }
  section->next = conf->sections;
  conf->sections = section;
  return section;
}

// Adds the key line to the front of section; false when memory runs out.
bool add_key(CMCFS_CONFSECTION* section, const char* line) {
  CMCFN_CONFNODE* node = new (std::nothrow) CMCFN_CONFNODE();
  if (!node) return false;
  const char* equals = strchr(line, '=');
  node->key = equals ? strndup(line, static_cast<size_t>(equals - line)) : strdup(line);
  node->value = strdup(equals ? equals + 1 : "");
  if (!node->key || !node->value) {
    delete node;
    return false;
  }
  node->next = section->nodes;
  section->nodes = node;
  return true;
}

// Classifies one line (no white space is trimmed); false when memory runs out.
bool parse_line(CMCNF_CONF* conf, CMCFS_CONFSECTION** current, const char* line) {
  switch (line[0]) {
    case '\0':
    case '#':
    case ';':
      return true;
    case '[': {
      const char* name = line + 1;
      *current = open_section(conf, name, strcspn(name, "]"));
      return *current != nullptr;
    }
    default:
      // Key lines before a file's first header belong to no section.
      return !*current || add_key(*current, line);
  }
}

}  // namespace

int conf_parse_file(CMCNF_CONF* conf, const char* path) {
  size_t length = 0;
  bool no_memory = false;
  ConfString text(read_whole_file(path, &length, &no_memory));
  if (!text) return no_memory ? -1 : 1;

  CMCFS_CONFSECTION* current = nullptr;  // separately for each file
  char* p = text.get();
  char* end = p + length;
  // A 0 byte inside the text ends it like the end of the file.
  while (p < end && *p != '\0') {
    char* line = p;
    while (p < end && *p != '\0' && *p != '\r' && *p != '\n') ++p;
    while (p < end && (*p == '\r' || *p == '\n')) *p++ = '\0';
    if (!parse_line(conf, &current, line)) return -1;
  }
  return 0;
}
