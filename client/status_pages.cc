/*
 * Adds one status page to the list built from the pages before it, so pages must be joined in
 * order into the same list.
 */
#include "client/status_pages.h"

bool join_status_page(const unsigned char* bytes, int length, const StatusCursor& at,
                      StatusHead* head, std::vector<StatusProcess>* processes) {
  StatusPageReader page;
  if (!page.open(bytes, length, head)) return false;
  bool continues_process = at.name > 0 || at.byte > 0;
  for (int32_t i = 0; i < head->in_page; ++i) {
    int32_t pid = 0, held = 0, pieces = 0;
    if (!page.next_process(&pid, &held, &pieces)) return false;
    bool joins = i == 0 && continues_process;
    // A cursor with name 2, byte 0 continues the last process with a new name; with byte 5 it also
    // continues that process's last name. A false return can leave part of the page in the list.
    if (joins && (processes->empty() || processes->back().pid != pid)) return false;
    if (!joins) processes->push_back({pid, {}});
    std::vector<std::string>& names = processes->back().names;
    for (int32_t k = 0; k < pieces; ++k) {
      const char* piece = nullptr;
      if (!page.next_piece(&piece)) return false;
      bool continues_name = joins && k == 0 && at.byte > 0;
      if (continues_name && names.empty()) return false;
      if (continues_name) {
        names.back() += piece;
      } else {
        names.emplace_back(piece);
      }
    }
  }
  return true;
}
