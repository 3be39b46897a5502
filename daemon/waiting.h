// The connections accepted before their request's bytes came. Each waits
// beside the others, with its own deadline, while the loop goes on
// accepting and serving; the set is bounded, and the oldest peer is closed
// first when a new one finds it full.
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "base/unique_fd.h"

// A peer that connects and stays silent is closed this long after its
// accept, so that it holds neither the daemon nor a descriptor for ever.
inline constexpr int REQUEST_WAIT_MS = 3000;
// Most peers that wait at once. Fewer when the limit on open files would
// leave a request too few descriptors (descriptors.h).
inline constexpr size_t WAITING_MAX = 1024;

// Milliseconds on the monotonic clock.
int64_t monotonic_ms();

struct WaitingPeer {
  UniqueFd fd;
  int64_t deadline_ms;
  bool ready = false;  // its last poll saw bytes, an end or an error
};

class WaitingPeers {
 public:
  bool empty() const { return peers_.empty(); }
  size_t size() const { return peers_.size(); }
  // Lets fd wait until REQUEST_WAIT_MS past now_ms. When the set is full,
  // or when fd leaves a request too few descriptors, the oldest peer is
  // closed first.
  void add(UniqueFd fd, int64_t now_ms);
  // Closes the oldest peer; false when none waits.
  bool close_oldest();
  // Closes every peer whose deadline is not after now_ms.
  void close_expired(int64_t now_ms);
  // Milliseconds from now_ms to the first deadline, -1 when none waits.
  int wait_ms(int64_t now_ms) const;
  // Appends a pollfd asking for bytes for each peer, oldest first.
  void poll_entries(std::vector<pollfd>* set) const;
  // Marks the peers whose entries, from set[first] on in the order
  // poll_entries gave, returned events.
  void mark_ready(const std::vector<pollfd>& set, size_t first);
  // The oldest marked peer, taken out of the set; none when none is marked.
  std::optional<WaitingPeer> take_ready();
  // Puts a peer taken by take_ready back in its place, unmarked.
  void put_back(WaitingPeer peer);

 private:
  std::deque<WaitingPeer> peers_;  // in order of their deadlines
};
