// The two sources of settings pieces: an open file, read through a buffer,
// and text held in memory.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string_view>

#include "settings/ini_scan.h"

// Pieces of the file open at fd, from its current offset.
class FilePieces : public PieceSource {
 public:
  explicit FilePieces(int fd) : fd_(fd) {}
  int next(char* out, int max) override;
  bool skip_line() override;
  off_t offset() const override { return offset_; }

 private:
  bool fill();

  int fd_;
  char buf_[4096];
  size_t pos_ = 0;
  size_t len_ = 0;
  off_t offset_ = 0;
  bool error_ = false;
};

// Pieces of text, which must outlive the source.
class TextPieces : public PieceSource {
 public:
  explicit TextPieces(std::string_view text) : text_(text) {}
  int next(char* out, int max) override;
  bool skip_line() override;
  off_t offset() const override { return static_cast<off_t>(at_); }

 private:
  std::string_view text_;
  size_t at_ = 0;
};
