// Fuzzes the configuration reader. Input: the bytes of a configuration
// file. The whole input is parsed on its own and loaded as the server file;
// its first half is loaded as the client file and its second half as the
// user's file. Every object must hold each section name once, every lookup
// must find the newest line of its key, a load must start from an empty
// object, and the user's file must win over the client file.
#include <stdlib.h>
#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

#include "conf/conf_internal.h"
#include "fuzz/fuzz_support.h"
#include "tests/support/files.h"
#include "vimu/conf.h"

namespace {

// Lookups checked per section and sections per object: enough for every
// seed, bounded so that a long input cannot make a run quadratic.
constexpr int MAX_CHECKED = 64;
constexpr const char DEFAULT[] = "\x01 default";

std::string server_file;
std::string client_file;
std::string user_file;

bool same_conf(const CMCNF_CONF& a, const CMCNF_CONF& b) {
  const CMCFS_CONFSECTION* s = a.sections;
  const CMCFS_CONFSECTION* t = b.sections;
  for (; s != nullptr && t != nullptr; s = s->next, t = t->next) {
    if (strcmp(s->name, t->name) != 0) return false;
    const CMCFN_CONFNODE* n = s->nodes;
    const CMCFN_CONFNODE* m = t->nodes;
    for (; n != nullptr && m != nullptr; n = n->next, m = m->next) {
      if (strcmp(n->key, m->key) != 0 || strcmp(n->value, m->value) != 0) return false;
    }
    if (n != m) return false;
  }
  return s == t;
}

void check_tokens(const char* value) {
  const char* s = value;
  for (size_t steps = 0; *s != '\0'; ++steps) {
    FUZZ_CHECK(steps <= strlen(value));
    const char* rest = nullptr;
    char* token = conf_token_dup(s, &rest);
    FUZZ_CHECK(token != nullptr && strchr(token, ',') == nullptr);
    FUZZ_CHECK(rest == conf_token_skip(s) && rest > s);
    const char* int_rest = nullptr;
    conf_token_int(s, &int_rest);
    FUZZ_CHECK(int_rest == rest);
    free(token);
    s = rest;
  }
}

// The newest node of key in section, as a lookup must find it.
const CMCFN_CONFNODE* newest(const CMCFS_CONFSECTION* section, const char* key) {
  for (const CMCFN_CONFNODE* n = section->nodes; n != nullptr; n = n->next) {
    if (strcmp(n->key, key) == 0) return n;
  }
  return nullptr;
}

void check_lookup(CMCNF_CONF* conf, const CMCFS_CONFSECTION* section, const char* key) {
  const CMCFN_CONFNODE* node = newest(section, key);
  FUZZ_CHECK(node != nullptr);
  const char* out = nullptr;
  int found = conf_get_string(conf, section->name, key, DEFAULT, &out);
  int number = 0;
  int found_int = conf_get_int(conf, section->name, key, -7, &number);
  if (node->value[0] != '\0') {
    FUZZ_CHECK(found == 0 && out == node->value && found_int == 0);
    long expected = strtol(node->value, nullptr, 0);
    if (expected > INT_MAX) expected = INT_MAX;
    if (expected < INT_MIN) expected = INT_MIN;
    FUZZ_CHECK(number == expected);
  } else {
    FUZZ_CHECK(found == 1 && out == DEFAULT && found_int == 1 && number == -7);
  }
}

void check_conf(CMCNF_CONF* conf) {
  int sections = 0;
  for (const CMCFS_CONFSECTION* s = conf->sections; s != nullptr && sections < MAX_CHECKED;
       s = s->next, ++sections) {
    for (const CMCFS_CONFSECTION* t = s->next; t != nullptr; t = t->next) {
      FUZZ_CHECK(strcmp(s->name, t->name) != 0);
    }
    int nodes = 0;
    for (const CMCFN_CONFNODE* n = s->nodes; n != nullptr && nodes < MAX_CHECKED;
         n = n->next, ++nodes) {
      check_lookup(conf, s, n->key);
      check_tokens(n->value);
    }
  }
  // No file can name a section with a "]" or a key with a "=".
  const char* out = nullptr;
  FUZZ_CHECK(conf_get_string(conf, "no]such", "k", DEFAULT, &out) == 1 && out == DEFAULT);
  out = nullptr;
  if (conf->sections != nullptr) {
    FUZZ_CHECK(conf_get_string(conf, conf->sections->name, "no=such", DEFAULT, &out) == 1 &&
               out == DEFAULT);
  }
}

// Every key of every section of user reads in merged as it reads in user.
void check_user_wins(CMCNF_CONF* merged, CMCNF_CONF* user) {
  int sections = 0;
  for (const CMCFS_CONFSECTION* s = user->sections; s != nullptr && sections < MAX_CHECKED;
       s = s->next, ++sections) {
    int nodes = 0;
    for (const CMCFN_CONFNODE* n = s->nodes; n != nullptr && nodes < MAX_CHECKED;
         n = n->next, ++nodes) {
      const char* want = nullptr;
      const char* got = nullptr;
      int want_found = conf_get_string(user, s->name, n->key, DEFAULT, &want);
      FUZZ_CHECK(conf_get_string(merged, s->name, n->key, DEFAULT, &got) == want_found);
      FUZZ_CHECK(strcmp(got, want) == 0);
    }
  }
}

bool has_section(const CMCNF_CONF& conf, const char* name) {
  for (const CMCFS_CONFSECTION* s = conf.sections; s != nullptr; s = s->next) {
    if (strcmp(s->name, name) == 0) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string& dir = fuzz_scratch_dir();
  std::string etc = dir + "/etc";
  std::string home = dir + "/home";
  FUZZ_CHECK(mkdir(etc.c_str(), 0700) == 0 && mkdir(home.c_str(), 0700) == 0);
  setenv("VIMUCONFDIR", etc.c_str(), 1);
  setenv("HOME", home.c_str(), 1);
  server_file = etc + "/vimuzoserver.cf";
  client_file = etc + "/vimuzoclient.cf";
  user_file = home + "/.vimuzoclient.cf";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t half = size / 2;
  std::string text(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK(write_file(server_file, text));
  FUZZ_CHECK(write_file(client_file, text.substr(0, half)));
  FUZZ_CHECK(write_file(user_file, text.substr(half)));

  CMCNF_CONF whole;
  FUZZ_CHECK(conf_parse_file(&whole, server_file.c_str()) == 0);
  check_conf(&whole);

  CMCNF_CONF loaded;
  FUZZ_CHECK(conf_load(&loaded, 1) == 0);
  FUZZ_CHECK(same_conf(loaded, whole));

  // Loading again starts over: nothing of the server file may survive.
  FUZZ_CHECK(conf_load(&loaded, 0) == 0);
  check_conf(&loaded);
  CMCNF_CONF client;
  CMCNF_CONF user;
  FUZZ_CHECK(conf_parse_file(&client, client_file.c_str()) == 0);
  FUZZ_CHECK(conf_parse_file(&user, user_file.c_str()) == 0);
  for (const CMCFS_CONFSECTION* s = loaded.sections; s != nullptr; s = s->next) {
    FUZZ_CHECK(has_section(client, s->name) || has_section(user, s->name));
  }
  check_user_wins(&loaded, &user);
  return 0;
}
