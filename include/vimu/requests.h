/* One function per request of the daemon: plain C types in and out, each
 * request sent through the documented client routine with the frames of
 * doc/protocol.md. Every function returns MNG_OK or a negative MNG_* code
 * and nothing else. Output arguments are set to their empty value ("", 0)
 * on entry and filled only from a reply that carries them. No state: each
 * call opens its own connection, so any thread may call any function.
 *
 * Results every function may give, beside those the daemon sends:
 *   MNG_ERR_PARAM    a required pointer is null
 *   MNG_ERR_RANGE    a name too long for one request, a buffer too small
 *                    for what the reply carries, a timeout of 0 or less
 *   MNG_ERR_CONNECT  no daemon is running (no socket, or nobody listening)
 *   MNG_ERR_ACCESS   the socket refused the caller: not root
 *   MNG_ERR_TIMEOUT  the daemon did not answer within timeout_ms
 *   MNG_ERR_IO       the request could not be sent, or the reply was
 *                    missing or malformed */
#pragma once

#include <stdint.h>

#include "vimu/decl.h"
#include "vimu/result.h"

/* A directory buffer of this size holds every directory a reply carries. */
VIMU_CONSTANT(int, MNG_DIR_MAX, 2048)
/* A host-name buffer of this size holds every host name a reply carries. */
VIMU_CONSTANT(int, MNG_HOST_MAX, 2048)
/* A timeout that suits every request, adding a user included. */
VIMU_CONSTANT(int, MNG_TIMEOUT_MS, 10000)

VIMU_BEGIN_DECLS

/* Holds name for the calling process (so that the user cannot be deleted
 * while it runs) and gives the user's directory and the daemon's pid. flag
 * (0 to 255) is the request's flag byte, which does not change the outcome.
 * daemon_pid is optional. From the daemon: MNG_ERR_NOUSER, MNG_ERR_PARAM
 * (empty name), MNG_ERR_FILE, MNG_ERR_NOMEM. MNG_ERR_RANGE for a directory
 * longer than dir_size leaves the name held: detach it. */
VIMU_NODISCARD ResultCode mng_attach_user(const char* name, int flag, int32_t* daemon_pid,
                                          char* dir, int dir_size, int timeout_ms);
/* Releases name for the calling process; MNG_OK also when it was not held. */
VIMU_NODISCARD ResultCode mng_detach_user(const char* name, int timeout_ms);
/* Puts the user's settings file in place and gives the user's directory.
 * From the daemon: MNG_ERR_NOUSER, MNG_ERR_DIR, MNG_ERR_FILE,
 * MNG_ERR_REQUEST (empty name), MNG_ERR_NOMEM, MNG_ERR_RANGE. */
VIMU_NODISCARD ResultCode mng_prepare_user(const char* name, char* dir, int dir_size,
                                           int timeout_ms);
/* The server directory, "/opt/vimuzo/lib/server/". */
VIMU_NODISCARD ResultCode mng_get_server_dir(char* dir, int dir_size, int timeout_ms);

struct mng_server_info {
  uint32_t version;         /* database format version, FORMAT_VERSION */
  int32_t capacity;         /* slot capacity; 0 */
  char host[MNG_HOST_MAX];  /* the daemon's host name */
};
typedef struct mng_server_info mng_server_info;
/* Format version, slot capacity and host name of the daemon. */
VIMU_NODISCARD ResultCode mng_get_server_info(struct mng_server_info* info, int timeout_ms);

/* Adds a user with its directory under /var/opt/vimuzo/users/. From the
 * daemon: MNG_ERR_EXISTS, MNG_ERR_REQUEST (empty name), MNG_ERR_FILE,
 * MNG_ERR_DIR, MNG_ERR_WRITE, MNG_ERR_NOMEM. Root only. */
VIMU_NODISCARD ResultCode mng_add_user(const char* name, int timeout_ms);
/* Deletes a user and its directory. From the daemon: MNG_ERR_BUSY (a
 * process holds the name), MNG_ERR_NOUSER, MNG_ERR_REQUEST, MNG_ERR_FILE,
 * MNG_ERR_WRITE, MNG_ERR_NOMEM. Root only. */
VIMU_NODISCARD ResultCode mng_delete_user(const char* name, int timeout_ms);

struct mng_status {
  int32_t daemon_pid;  /* the daemon's process id */
  int64_t started_at;  /* when it began to serve, seconds since the epoch */
  int32_t processes;   /* registered client processes, the caller included */
};
typedef struct mng_status mng_status;
/* Called once per registered process, in registry order, with the names it
 * holds in the order it took them (names[count] is null). The strings live
 * until the visitor returns. A non-zero return stops the walk. */
typedef int (*mng_process_visitor)(void* context, int32_t pid, int count,
                                   const char* const* names);
/* The daemon's pid and start, and every registered process (visit is
 * optional), read page by page and started over while the registry
 * changes under the reading. MNG_ERR_NOENTRY when it keeps changing. */
VIMU_NODISCARD ResultCode mng_get_status(struct mng_status* status, mng_process_visitor visit,
                                         void* context, int timeout_ms);

VIMU_END_DECLS
