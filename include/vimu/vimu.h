// The library layer of the vimu conversion service's user-management
// daemon: result codes, the wire protocol, the client request routine,
// text conversion, the configuration reader and settings file access.
#pragma once

#include "vimu/result.h"
#include "vimu/protocol.h"
#include "vimu/client.h"
#include "vimu/utf.h"
#include "vimu/utf_buffer.h"
#include "vimu/legacy.h"
#include "vimu/conf.h"
#include "vimu/ini.h"
