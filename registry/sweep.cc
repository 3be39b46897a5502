// The registry sweep: after each request, drop the processes that have
// gone; at start-up, wake the live ones and drop those that do not answer.
#include "base/socket.h"
#include "registry/liveness.h"
#include "registry/proc.h"
#include "vimu/protocol.h"

namespace {

// A client whose wake-up socket has stopped accepting must not hold up the
// start: it counts as not answering.
constexpr int WAKE_CONNECT_MS = 200;

// Delivers MSG_WAKEUP on a fresh connection to the process's wake-up
// socket; false when nothing accepts the connection there.
bool send_wakeup(const ProcessEntry* entry) {
  char path[WAIT_SOCKET_BUFFER];
  if (wait_socket_name(path, sizeof path, entry->pid) <= 0) return false;
  int fd = sock_connect_within(path, WAKE_CONNECT_MS);
  if (fd < 0) return false;
  const unsigned char byte = MSG_WAKEUP;
  // A live listener that misses the byte is still a client; keep it.
  (void)sock_send(fd, &byte, 1);
  sock_close(fd);
  return true;
}

}  // namespace

ResultCode proc_sweep(int32_t pid, int wake) {
  ResultCode result = MNG_OK;
  ProcessEntry* next = nullptr;
  if (!wake) {
    liveness_drop_ended(pid);
    (void)proc_save_swept();
    return result;
  }
  for (ProcessEntry* entry = proc_head; entry != nullptr; entry = next) {
    next = entry->next;  // entry may be freed below
    if (!process_alive(entry->pid)) {
      proc_free(entry);
      continue;
    }
    result = MNG_OK;
    if (!send_wakeup(entry)) {
      result = MNG_ERR_CONNECT;
      proc_free(entry);
    }
  }
  (void)proc_save();
  return result;
}

ResultCode proc_sweep_again(int32_t pid) {
  liveness_drop_ended(pid);
  (void)proc_save_if_changed();
  return MNG_OK;
}
