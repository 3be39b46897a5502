/*
 * Maps each result code listed in the switch to a string spelling its enumerator, and any other
 * value to one fixed string.
 */
#include "vimu/result.h"

const char* mng_result_name(ResultCode code) {
  switch (code) {
    case MNG_OK: return "MNG_OK";
    case MNG_ERR_PARAM: return "MNG_ERR_PARAM";
    case MNG_ERR_RANGE: return "MNG_ERR_RANGE";
    case MNG_ERR_TIMEOUT: return "MNG_ERR_TIMEOUT";
    case MNG_ERR_LISTEN: return "MNG_ERR_LISTEN";
    case MNG_ERR_CONNECT: return "MNG_ERR_CONNECT";
    case MNG_ERR_IO: return "MNG_ERR_IO";
    case MNG_ERR_NOMEM: return "MNG_ERR_NOMEM";
    case MNG_ERR_FILE: return "MNG_ERR_FILE";
    case MNG_ERR_DIR: return "MNG_ERR_DIR";
    case MNG_ERR_NOUSER: return "MNG_ERR_NOUSER";
    case MNG_ERR_FULL: return "MNG_ERR_FULL";
    case MNG_ERR_NOENTRY: return "MNG_ERR_NOENTRY";
    case MNG_ERR_EXISTS: return "MNG_ERR_EXISTS";
    case MNG_ERR_VERSION: return "MNG_ERR_VERSION";
    case MNG_ERR_WRITE: return "MNG_ERR_WRITE";
    case MNG_ERR_RMDIR: return "MNG_ERR_RMDIR";
    case MNG_ERR_DIRNAME: return "MNG_ERR_DIRNAME";
    case MNG_ERR_BUSY: return "MNG_ERR_BUSY";
    case MNG_ERR_ACCESS: return "MNG_ERR_ACCESS";
    case MNG_ERR_REQUEST: return "MNG_ERR_REQUEST";
    // Reached by a value with no case above, so callers get printable text and never null. Every
    // return is a string literal: it stays valid for the whole run and must not be freed.
    default: return "MNG_UNKNOWN";
  }
}
