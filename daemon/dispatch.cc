#include "daemon/dispatch.h"

#include "handlers/handlers.h"
#include "vimu/protocol.h"

namespace {

struct Route {
  int code;
  RequestHandler handler;
};

// REQ_STOP is not here: the loop itself ends on it.
constexpr Route ROUTES[] = {
    {REQ_GET_SERVER_DIR, handle_get_server_dir},
    {REQ_GET_SERVER_INFO, handle_get_server_info},
    {REQ_ATTACH_USER, handle_attach_user},
    {REQ_DETACH_USER, handle_detach_user},
    {REQ_GET_STATUS, handle_get_status},
    {REQ_ADD_USER, handle_add_user},
    {REQ_DELETE_USER, handle_delete_user},
    {REQ_PREPARE_USER, handle_prepare_user},
};

}  // namespace

RequestHandler dispatch_handler(int code) {
  for (const Route& route : ROUTES) {
    if (route.code == code) return route.handler;
  }
  return nullptr;
}
