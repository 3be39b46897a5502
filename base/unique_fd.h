// Move-only owners of a file descriptor, a directory stream and a stdio
// stream: each closes what it holds on every return path, so an early
// return cannot leak. Ownership passes by moving the owner (UniqueFd&&).
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <utility>

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

struct FileCloser {
  void operator()(FILE* stream) const { fclose(stream); }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

// A listing of the directory fd, which the listing then owns; on failure
// (null) fd is closed all the same.
inline UniqueDir open_listing(UniqueFd&& fd) {
  UniqueFd owned(std::move(fd));
  UniqueDir listing(owned ? fdopendir(owned.get()) : nullptr);
  if (listing) owned.release();
  return listing;
}
