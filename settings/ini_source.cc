#include "settings/ini_source.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>

int FilePieces::next(char* out, int max) {
  int n = 0;
  while (n < max) {
    if (pos_ == len_ && !fill()) return error_ ? -1 : n;
    char c = buf_[pos_++];
    out[n++] = c;
    ++offset_;
    if (c == '\n') break;
  }
  return n;
}

bool FilePieces::skip_line() {
  for (;;) {
    if (pos_ == len_ && !fill()) return !error_;
    const void* lf = memchr(buf_ + pos_, '\n', len_ - pos_);
    size_t take = lf ? static_cast<size_t>(static_cast<const char*>(lf) - (buf_ + pos_)) + 1
                     : len_ - pos_;
    pos_ += take;
    offset_ += static_cast<off_t>(take);
    if (lf) return true;
  }
}

bool FilePieces::fill() {
  ssize_t got;
  do {
    got = ::read(fd_, buf_, sizeof buf_);
  } while (got < 0 && errno == EINTR);
  if (got < 0) error_ = true;
  pos_ = 0;
  len_ = got > 0 ? static_cast<size_t>(got) : 0;
  return len_ > 0;
}

int TextPieces::next(char* out, int max) {
  size_t room = text_.size() - at_;
  size_t want = static_cast<size_t>(max) < room ? static_cast<size_t>(max) : room;
  const void* lf = memchr(text_.data() + at_, '\n', want);
  size_t n = lf ? static_cast<size_t>(static_cast<const char*>(lf) - (text_.data() + at_)) + 1 : want;
  memcpy(out, text_.data() + at_, n);
  at_ += n;
  return static_cast<int>(n);
}

bool TextPieces::skip_line() {
  size_t lf = text_.find('\n', at_);
  at_ = lf == std::string_view::npos ? text_.size() : lf + 1;
  return true;
}
