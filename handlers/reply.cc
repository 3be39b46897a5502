#include "handlers/reply.h"

#include "base/socket.h"

int client_fd = -1;

ResultCode send_reply(const ReplyFrame& reply) {
  return sock_send(client_fd, reply.bytes(), reply.length());
}
