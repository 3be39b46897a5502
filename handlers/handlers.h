// Every request handler, one per request code; the dispatch table of the
// request loop maps codes to these. Each decodes its request, registers
// the caller, does its work and returns exactly one reply (request.h); a
// malformed request gets none.
#pragma once

#include <cstdint>

#include "base/paths.h"
#include "handlers/request.h"

extern char lib_server_dir[PATH_BUFFER_SIZE];  // LIB_SERVER_DIR once start-up sets it
extern int64_t daemon_started_at;              // seconds since the epoch; set when serving begins

Outcome handle_get_server_dir(const Request& request);
Outcome handle_get_server_info(const Request& request);
Outcome handle_attach_user(const Request& request);
Outcome handle_detach_user(const Request& request);
Outcome handle_add_user(const Request& request);
Outcome handle_delete_user(const Request& request);
Outcome handle_prepare_user(const Request& request);
Outcome handle_get_status(const Request& request);
