// Handler of the status request (REQ_GET_STATUS): the daemon's pid, when it
// began to serve, and the registry, every registered process with the names
// it holds. A registry larger than one reply comes in pages: each reply ends
// with the cursor (process, name, byte) at which the next page begins, and
// a name that does not fit whole is cut there and continued. The cursor
// carries the pid found at its place, so a page asked for after the
// registry changed under it is refused rather than joined to the wrong
// process. Reads the registry through its lists only.
#include <unistd.h>

#include <cstring>
#include <vector>

#include "handlers/caller.h"
#include "handlers/handlers.h"
#include "handlers/reply.h"
#include "registry/proc.h"

int64_t daemon_started_at = 0;

namespace {

struct Piece {
  const char* bytes;
  size_t length;
};

struct PageEntry {
  const ProcessEntry* process = nullptr;
  int32_t names = 0;
  std::vector<Piece> pieces;
};

// The cursor's process; null when the cursor names none, or another pid.
const ProcessEntry* cursor_process(const StatusCursor& at, bool checked) {
  const ProcessEntry* entry = proc_head;
  for (int32_t i = 0; entry != nullptr && i < at.process; ++i) entry = entry->next;
  if (checked && (entry == nullptr || entry->pid != at.pid)) return nullptr;
  return entry;
}

// Fills *page from the cursor's place with what fits one reply; *next is
// where the following page begins.
void plan_page(const ProcessEntry* entry, StatusCursor at, std::vector<PageEntry>* page,
               StatusCursor* next) {
  int room = MSG_MAX - STATUS_REPLY_HEAD_SIZE;
  *next = {-1, 0, 0, 0};
  for (; entry != nullptr; entry = entry->next, ++at.process, at.name = 0, at.byte = 0) {
    if (room < STATUS_PROCESS_HEAD_SIZE) {
      *next = {at.process, at.name, at.byte, entry->pid};
      return;
    }
    room -= STATUS_PROCESS_HEAD_SIZE;
    PageEntry out;
    out.process = entry;
    int32_t index = 0;
    for (const HeldName* held = entry->first; held != nullptr; held = held->next, ++index) {
      ++out.names;
      if (index < at.name) continue;
      size_t full = strlen(held->name);
      if (static_cast<size_t>(at.byte) > full) at.byte = static_cast<int32_t>(full);
      size_t length = full - static_cast<size_t>(at.byte);
      if (room >= 2 && static_cast<size_t>(room) < length + 1) {
        out.pieces.push_back({held->name + at.byte, static_cast<size_t>(room - 1)});
        at.byte += room - 1;
        room = 0;
      }
      if (static_cast<size_t>(room) < length + 1) {
        // What is left of this process's names waits for the next page.
        for (const HeldName* rest = held->next; rest != nullptr; rest = rest->next) ++out.names;
        page->push_back(std::move(out));
        *next = {at.process, index, at.byte, entry->pid};
        return;
      }
      out.pieces.push_back({held->name + at.byte, length});
      room -= static_cast<int>(length) + 1;
      at.byte = 0;
    }
    page->push_back(std::move(out));
  }
}

// Plans the page at the cursor: MNG_OK, or MNG_ERR_NOENTRY (an empty page)
// when the cursor is negative or names no process, or another pid, than
// it was given for.
ResultCode plan_page_at(const StatusCursor& at, std::vector<PageEntry>* page, StatusCursor* next) {
  if (at.process < 0 || at.name < 0 || at.byte < 0) return MNG_ERR_NOENTRY;
  bool checked = at.process != 0 || at.name != 0 || at.byte != 0;
  const ProcessEntry* first = cursor_process(at, checked);
  if (checked && first == nullptr) return MNG_ERR_NOENTRY;
  plan_page(first, at, page, next);
  return MNG_OK;
}

}  // namespace

Outcome handle_get_status(const Request& request) {
  int32_t pid = 0;
  StatusCursor at;
  if (!decode_status_request(request.bytes, request.length, &pid, &at)) return unanswered(MNG_ERR_REQUEST);
  ResultCode result = register_and_sweep(pid);

  std::vector<PageEntry> page;
  StatusCursor next{-1, 0, 0, 0};
  ResultCode planned = plan_page_at(at, &page, &next);
  if (planned != MNG_OK) result = planned;

  int32_t count = 0;
  for (const ProcessEntry* e = proc_head; e != nullptr; e = e->next) ++count;
  StatusHead head;
  head.daemon_pid = static_cast<int32_t>(getpid());
  head.started_at = daemon_started_at;
  head.registered = count;
  head.next = next;
  head.in_page = static_cast<int32_t>(page.size());
  ReplyFrame reply(REQ_GET_STATUS);
  encode_status_head(result, head, &reply);
  for (const PageEntry& e : page) {
    encode_status_process(e.process->pid, e.names, static_cast<int32_t>(e.pieces.size()), &reply);
    for (const Piece& piece : e.pieces) reply.add_bytes(piece.bytes, piece.length);
  }
  return answered(result, reply);
}
