/*
 * Wraps handler results into outcomes and later sends their replies over a socket.
 */
#include "handlers/reply.h"

#include "base/socket.h"
#include "registry/proc.h"

Outcome answered(ResultCode result, const ReplyFrame& reply) { return Outcome{result, reply, {}}; }

Outcome unanswered(ResultCode reason) { return Outcome{reason, std::nullopt, {}}; }

ResultCode send_reply(int fd, const Outcome& outcome) {
  ResultCode sent = outcome.reply ? sock_send(fd, outcome.reply->bytes(), outcome.reply->length()) : MNG_OK;
  // Runs even after a failed send, whose status is still returned.
  if (outcome.sweep_after_reply) proc_sweep_again(*outcome.sweep_after_reply);
  return sent;
}
