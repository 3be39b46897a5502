// The pages of a status reply joined into whole processes, for the typed
// status function and the administrator's tool: a process or a name that
// one page cut is continued by the next (layout: doc/protocol.md).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/wire.h"

struct StatusProcess {
  int32_t pid = 0;
  std::vector<std::string> names;  // the user names it holds, in the order it took them
};

// Adds the page of length bytes, asked for at the cursor at, to *processes;
// *head = its fixed fields. False when the page is malformed or does not
// join the processes read so far (the registry changed between pages).
[[nodiscard]] bool join_status_page(const unsigned char* bytes, int length, const StatusCursor& at,
                                    StatusHead* head, std::vector<StatusProcess>* processes);
