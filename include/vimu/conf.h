// Reader of the server and client configuration files: sections of key
// lines ("key=value"), loaded whole into lists owned by a CMCNF_CONF.
// C++ only: its objects are classes, so a C program sees nothing here.
#pragma once

#ifdef __cplusplus

class CMCFN_CONFNODE {
 public:
  CMCFN_CONFNODE();
  virtual ~CMCFN_CONFNODE();  // frees key and value; does not follow next
  CMCFN_CONFNODE* next;
  char* key;    // malloc'ed, owned
  char* value;  // malloc'ed, owned, possibly empty
};

class CMCFS_CONFSECTION {
 public:
  CMCFS_CONFSECTION();
  virtual ~CMCFS_CONFSECTION();  // frees name and deletes every node
  CMCFS_CONFSECTION* next;
  char* name;              // malloc'ed, owned
  CMCFN_CONFNODE* nodes;   // newest first, owned
};

class CMCNF_CONF {
 public:
  CMCNF_CONF();
  virtual ~CMCNF_CONF();  // deletes every section
  CMCFS_CONFSECTION* sections;  // newest first, owned
};

// Empties conf and loads the server file (for_server) or the client file and
// then the user's file. 0 on success (missing files included), -1 when
// memory runs out.
int conf_load(CMCNF_CONF* conf, int for_server);
// *out = the non-empty value of key in section (0), or default_value (1).
int conf_get_string(CMCNF_CONF* conf, const char* section, const char* key,
                    const char* default_value, const char** out);
// *out = the value converted as strtol base 0 (0), or default_value (1).
int conf_get_int(CMCNF_CONF* conf, const char* section, const char* key, int default_value,
                 int* out);
// Second entry point of conf_get_int, with the same arguments and result.
int conf_get_integer(CMCNF_CONF* conf, const char* section, const char* key, int default_value,
                     int* out);
// malloc'ed copy of s up to the first ',' or the end; *rest (optional) is
// set past that ','. Null when memory runs out.
char* conf_token_dup(const char* s, const char** rest);
// The start of s as strtol base 0; *rest (optional) = conf_token_skip(s).
int conf_token_int(const char* s, const char** rest);
// The character after the first ',' of s, or its terminating 0 byte.
const char* conf_token_skip(const char* s);

#endif
