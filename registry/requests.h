// Handlers of the directory, information, attach and detach requests.
#pragma once

#include "daemon/handler.h"

ResultCode handle_get_server_dir(const Request& request);
ResultCode handle_get_server_info(const Request& request);
ResultCode handle_attach_user(const Request& request);
ResultCode handle_detach_user(const Request& request);
