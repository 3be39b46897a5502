// The library layer of the vimu conversion service's user-management
// daemon: result codes, the wire protocol, the client request routine and
// one function per request, text conversion, the configuration reader and
// settings file access. C (C99 and later) and C++17 and later read it
// alike, except the configuration reader, which is C++ only.
#pragma once

#include "vimu/result.h"
#include "vimu/protocol.h"
#include "vimu/client.h"
#include "vimu/requests.h"
#include "vimu/utf.h"
#include "vimu/utf_buffer.h"
#include "vimu/legacy.h"
#include "vimu/conf.h"
#include "vimu/ini.h"
