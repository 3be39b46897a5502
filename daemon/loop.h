// The request loop: one connection, one receive, one handler at a time.
#pragma once

// Serves connections on listen_fd until REQ_STOP or a failed wait.
void request_loop();
