// The typed request functions: each encodes its frame with the wire
// module, sends it through the client exchange and decodes the reply into
// the caller's plain buffers.
#include "vimu/requests.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/exchange.h"
#include "client/status_pages.h"
#include "client/wire.h"

namespace {

// A status read starts over when the registry changes under its cursor;
// after this many changes it is too busy to page through.
constexpr int STATUS_RESTARTS = 20;
// More pages than any registry fills (each page carries at least a byte).
constexpr int STATUS_PAGES_MAX = 1 << 20;

// One reply; only its first length bytes came from the daemon.
struct Reply {
  unsigned char bytes[MSG_MAX];
  int length = 0;
};

// Sends the length bytes of request (0: the encoder refused it, a name too
// long) and receives the reply; a reply to another code counts as no reply.
ResultCode ask(const unsigned char* request, int length, int timeout_ms, Reply* reply) {
  if (length <= 0) return MNG_ERR_RANGE;
  int connect_error = 0;
  ResultCode result = client_exchange(request, length, reply->bytes, sizeof reply->bytes,
                                      timeout_ms, &connect_error, &reply->length);
  if (result == MNG_ERR_CONNECT && (connect_error == EACCES || connect_error == EPERM)) {
    result = MNG_ERR_ACCESS;
  }
  // client_request leaves the reply code in byte 0 only for MNG_OK.
  if (result == MNG_OK && reply->bytes[0] != request[0] + REPLY_CODE_OFFSET) result = MNG_ERR_IO;
  return result;
}

int32_t own_pid() { return static_cast<int32_t>(getpid()); }

// Copies s into out (size bytes); MNG_ERR_RANGE, out left "", when it
// does not fit.
ResultCode copy_out(const char* s, char* out, int size) {
  size_t length = strlen(s);
  if (length >= static_cast<size_t>(size)) return MNG_ERR_RANGE;
  memcpy(out, s, length + 1);
  return MNG_OK;
}

// Checks the arguments every call shares; out (size bytes, optional)
// becomes "" first.
ResultCode check_call(const void* required, char* out, int size, int timeout_ms) {
  if (out != nullptr && size > 0) out[0] = '\0';
  if (required == nullptr) return MNG_ERR_PARAM;
  if (out != nullptr && size <= 0) return MNG_ERR_RANGE;
  if (timeout_ms <= 0) return MNG_ERR_RANGE;
  return MNG_OK;
}

// Every page of the registry into *processes.
ResultCode read_status(int timeout_ms, mng_status* status, std::vector<StatusProcess>* processes) {
  StatusCursor at;
  int restarts = 0;
  for (int pages = 0; pages < STATUS_PAGES_MAX; ++pages) {
    unsigned char request[MSG_MAX];
    Reply reply;
    ResultCode result =
        ask(request, encode_status_request(own_pid(), at, request), timeout_ms, &reply);
    StatusHead head;
    bool joined = result == MNG_OK && join_status_page(reply.bytes, reply.length, at, &head, processes);
    if (result == MNG_ERR_NOENTRY || (result == MNG_OK && !joined)) {
      if (++restarts > STATUS_RESTARTS) return MNG_ERR_NOENTRY;
      processes->clear();
      at = StatusCursor();
      continue;
    }
    if (result != MNG_OK) return result;
    status->daemon_pid = head.daemon_pid;
    status->started_at = head.started_at;
    status->processes = head.registered;
    if (head.next.process < 0) return MNG_OK;
    at = head.next;
  }
  return MNG_ERR_RANGE;
}

}  // namespace

ResultCode mng_attach_user(const char* name, int flag, int32_t* daemon_pid, char* dir,
                           int dir_size, int timeout_ms) {
  if (daemon_pid != nullptr) *daemon_pid = 0;
  ResultCode result = check_call(name, dir, dir_size, timeout_ms);
  if (result == MNG_OK && dir == nullptr) result = MNG_ERR_PARAM;
  if (result == MNG_OK && (flag < 0 || flag > 255)) result = MNG_ERR_RANGE;
  if (result != MNG_OK) return result;
  unsigned char request[MSG_MAX];
  int length = encode_attach_request(own_pid(), name, static_cast<unsigned char>(flag), request);
  Reply reply;
  if ((result = ask(request, length, timeout_ms, &reply)) != MNG_OK) return result;
  int32_t pid = 0;
  const char* found = nullptr;
  if (!decode_attach_reply(reply.bytes, reply.length, &pid, &found)) return MNG_ERR_IO;
  // The name is held now; a directory too long for the caller's buffer is
  // still reported, so that the caller knows to detach.
  if ((result = copy_out(found, dir, dir_size)) != MNG_OK) return result;
  if (daemon_pid != nullptr) *daemon_pid = pid;
  return MNG_OK;
}

ResultCode mng_detach_user(const char* name, int timeout_ms) {
  ResultCode result = check_call(name, nullptr, 0, timeout_ms);
  if (result != MNG_OK) return result;
  unsigned char request[MSG_MAX];
  Reply reply;
  return ask(request, encode_detach_request(own_pid(), name, request), timeout_ms, &reply);
}

ResultCode mng_prepare_user(const char* name, char* dir, int dir_size, int timeout_ms) {
  ResultCode result = check_call(name, dir, dir_size, timeout_ms);
  if (result == MNG_OK && dir == nullptr) result = MNG_ERR_PARAM;
  if (result != MNG_OK) return result;
  unsigned char request[MSG_MAX];
  int length = encode_name_request(REQ_PREPARE_USER, own_pid(), name, nullptr, request);
  Reply reply;
  if ((result = ask(request, length, timeout_ms, &reply)) != MNG_OK) return result;
  const char* echoed = nullptr;
  const char* found = nullptr;
  if (!decode_name_reply(reply.bytes, reply.length, &echoed, &found)) return MNG_ERR_IO;
  return copy_out(found, dir, dir_size);
}

ResultCode mng_get_server_dir(char* dir, int dir_size, int timeout_ms) {
  ResultCode result = check_call(dir, dir, dir_size, timeout_ms);
  if (result != MNG_OK) return result;
  unsigned char request[MSG_MAX];
  Reply reply;
  int length = encode_pid_request(REQ_GET_SERVER_DIR, own_pid(), request);
  if ((result = ask(request, length, timeout_ms, &reply)) != MNG_OK) return result;
  const char* found = nullptr;
  if (!decode_server_dir_reply(reply.bytes, reply.length, &found)) return MNG_ERR_IO;
  return copy_out(found, dir, dir_size);
}

ResultCode mng_get_server_info(mng_server_info* info, int timeout_ms) {
  if (info != nullptr) memset(info, 0, sizeof *info);
  ResultCode result = check_call(info, nullptr, 0, timeout_ms);
  if (result != MNG_OK) return result;
  unsigned char request[MSG_MAX];
  Reply reply;
  int length = encode_pid_request(REQ_GET_SERVER_INFO, own_pid(), request);
  if ((result = ask(request, length, timeout_ms, &reply)) != MNG_OK) return result;
  ServerInfo got;
  if (!decode_server_info_reply(reply.bytes, reply.length, &got)) return MNG_ERR_IO;
  if ((result = copy_out(got.host, info->host, MNG_HOST_MAX)) != MNG_OK) return result;
  info->version = static_cast<uint32_t>(got.version);
  info->capacity = got.capacity;
  return MNG_OK;
}

ResultCode mng_add_user(const char* name, int timeout_ms) {
  ResultCode result = check_call(name, nullptr, 0, timeout_ms);
  if (result != MNG_OK) return result;
  unsigned char request[MSG_MAX];
  // The directory string is not used by the daemon: every user gets the
  // default directory.
  int length = encode_name_request(REQ_ADD_USER, own_pid(), name, "", request);
  Reply reply;
  return ask(request, length, timeout_ms, &reply);
}

ResultCode mng_delete_user(const char* name, int timeout_ms) {
  ResultCode result = check_call(name, nullptr, 0, timeout_ms);
  if (result != MNG_OK) return result;
  unsigned char request[MSG_MAX];
  int length = encode_name_request(REQ_DELETE_USER, own_pid(), name, nullptr, request);
  Reply reply;
  return ask(request, length, timeout_ms, &reply);
}

ResultCode mng_get_status(mng_status* status, mng_process_visitor visit, void* context,
                          int timeout_ms) {
  if (status != nullptr) memset(status, 0, sizeof *status);
  ResultCode result = check_call(status, nullptr, 0, timeout_ms);
  if (result != MNG_OK) return result;
  std::vector<StatusProcess> processes;
  mng_status read{};
  if ((result = read_status(timeout_ms, &read, &processes)) != MNG_OK) return result;
  *status = read;
  if (visit == nullptr) return MNG_OK;
  std::vector<const char*> names;
  for (const StatusProcess& p : processes) {
    names.clear();
    for (const std::string& name : p.names) names.push_back(name.c_str());
    int count = static_cast<int>(names.size());
    names.push_back(nullptr);
    if (visit(context, p.pid, count, names.data()) != 0) break;
  }
  return MNG_OK;
}
