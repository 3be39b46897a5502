// Handlers of the add, delete and prepare requests.
#pragma once

#include "daemon/handler.h"

ResultCode handle_add_user(const Request& request);
ResultCode handle_delete_user(const Request& request);
ResultCode handle_prepare_user(const Request& request);
