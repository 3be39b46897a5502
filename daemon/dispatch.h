// The table from request code to handler.
#pragma once

#include "handlers/request.h"

// The handler of code, or null for a code that gets no reply.
RequestHandler dispatch_handler(int code);
