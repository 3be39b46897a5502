// The table from request code to handler.
#pragma once

#include "daemon/handler.h"

// The handler of code, or null for a code that gets no reply.
RequestHandler dispatch_handler(int code);
