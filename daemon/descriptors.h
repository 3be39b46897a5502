// How many descriptors the daemon needs, and whether the limit on open
// files leaves them. A daemon that started with too few would fail every
// request with words that blame the database; it refuses to start instead.
#pragma once

// Descriptors the serving daemon keeps open beyond those it started with:
// the listening socket, the running lock file, the database directory that
// it holds locked, the set that watches the registered clients, and one
// connection that waits for its request's bytes while another request is
// served.
inline constexpr int SERVING_DESCRIPTORS = 5;
// Descriptors one request takes at once at most: its connection and what
// the heaviest handler opens together (an add: the user-info file, the
// directories it walks, judges by identity and fills, a file and its
// copy), seven as measured, and one spare for the walks that a stored
// directory takes. A test
// serves every request kind with exactly the limit this implies.
inline constexpr int REQUEST_DESCRIPTORS = 8;

// Closes every descriptor above the standard streams that the process
// inherited from its caller: a serving daemon must hold none of them (a
// caller's pipe would wait on it until the daemon ends).
void close_inherited_descriptors();

struct DescriptorNeed {
  long limit;  // the soft limit on open files, -1 when unlimited
  int open;    // descriptors below the limit already open
  int needed;  // open + SERVING_DESCRIPTORS + REQUEST_DESCRIPTORS
};

// True when the limit leaves the descriptors that serving one request
// needs; *need says how many the process has and needs either way.
bool descriptors_suffice(DescriptorNeed* need);

// True when, with fd kept open, the limit on open files leaves the
// REQUEST_DESCRIPTORS that serving a request takes. fd is one just opened:
// descriptors are handed out lowest first, so every one below it is in use
// and only the numbers above it are counted, up to the first that suffice.
bool leaves_request_descriptors(int fd);
