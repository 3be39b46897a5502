// The request loop: requests served one at a time, each on its own
// connection, in the order their bytes come; peers whose bytes have not
// come yet wait beside the others (waiting.h) and hold nobody up.
#pragma once

// Serves the connections of the listening socket listen_fd until REQ_STOP.
void request_loop(int listen_fd);
