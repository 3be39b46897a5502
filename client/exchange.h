// The one client exchange behind client_request and the typed request
// functions: it also tells why a connection could not be made, which the
// documented routine's MNG_ERR_CONNECT does not, and how many bytes came.
#pragma once

#include "vimu/result.h"

// As client_request (same arguments, results and reply rules); when the
// result is MNG_ERR_CONNECT, *connect_error (optional) is the errno of the
// last try, else 0; *received (optional) is the length of the reply frame
// received, 0 when none was, so that a caller decodes only those bytes.
ResultCode client_exchange(const void* request, int request_length, void* reply, int reply_size,
                           int timeout_ms, int* connect_error, int* received);
