#include "daemon/waiting.h"

#include <fcntl.h>
#include <time.h>

#include <algorithm>

#include "daemon/descriptors.h"

int64_t monotonic_ms() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void WaitingPeers::add(UniqueFd fd, int64_t now_ms) {
  if (peers_.size() >= WAITING_MAX) close_oldest();
  // A newcomer too high under the limit takes the place of the oldest: its
  // descriptor moves to the lowest free number, which the oldest's close
  // has just made. So every waiting peer stays below the descriptors a
  // request needs. One peer always waits (SERVING_DESCRIPTORS counts it).
  while (!leaves_request_descriptors(fd.get()) && close_oldest()) {
    UniqueFd lower(fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!lower || lower.get() > fd.get()) break;
    fd = std::move(lower);
  }
  peers_.push_back(WaitingPeer{std::move(fd), now_ms + REQUEST_WAIT_MS});
}

bool WaitingPeers::close_oldest() {
  if (peers_.empty()) return false;
  peers_.pop_front();
  return true;
}

void WaitingPeers::close_expired(int64_t now_ms) {
  while (!peers_.empty() && peers_.front().deadline_ms <= now_ms) peers_.pop_front();
}

int WaitingPeers::wait_ms(int64_t now_ms) const {
  if (peers_.empty()) return -1;
  return static_cast<int>(std::clamp<int64_t>(peers_.front().deadline_ms - now_ms, 0, REQUEST_WAIT_MS));
}

void WaitingPeers::poll_entries(std::vector<pollfd>* set) const {
  for (const WaitingPeer& peer : peers_) set->push_back(pollfd{peer.fd.get(), POLLIN, 0});
}

void WaitingPeers::mark_ready(const std::vector<pollfd>& set, size_t first) {
  for (size_t i = 0; i < peers_.size() && first + i < set.size(); ++i) {
    peers_[i].ready = set[first + i].revents != 0;
  }
}

std::optional<WaitingPeer> WaitingPeers::take_ready() {
  auto at = std::find_if(peers_.begin(), peers_.end(), [](const WaitingPeer& peer) { return peer.ready; });
  if (at == peers_.end()) return std::nullopt;
  WaitingPeer peer = std::move(*at);
  peers_.erase(at);
  peer.ready = false;
  return peer;
}

void WaitingPeers::put_back(WaitingPeer peer) {
  peer.ready = false;
  auto at = std::upper_bound(peers_.begin(), peers_.end(), peer.deadline_ms,
                             [](int64_t deadline, const WaitingPeer& p) { return deadline < p.deadline_ms; });
  peers_.insert(at, std::move(peer));
}
