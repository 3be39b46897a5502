#include "daemon/dispatch.h"

#include "registry/requests.h"
#include "userdb/requests.h"

namespace {

struct Route {
  int code;
  RequestHandler handler;
};

// REQ_STOP is not here: the loop itself ends on it.
constexpr Route ROUTES[] = {
    {REQ_GET_SERVER_DIR, handle_get_server_dir},
    {REQ_GET_SERVER_INFO, handle_get_server_info},
};

}  // namespace

RequestHandler dispatch_handler(int code) {
  for (const Route& route : ROUTES) {
    if (route.code == code) return route.handler;
  }
  return nullptr;
}
