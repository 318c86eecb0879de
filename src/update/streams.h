// Input streams over the things an update reads: the downloaded file, its
// gzip-decompressed content and the entries of a ZIP archive. Each keeps the
// error that ended it, so a failed read is reported with its cause instead
// of a bare end of stream.
#pragma once

#include <zlib.h>

#include <array>
#include <cstddef>
#include <istream>
#include <memory>
#include <streambuf>
#include <string>

#include "util/error.h"
#include "util/fd.h"

namespace tunlab::update {

// A stream buffer over a read call that can fail. A failure ends the stream
// like its end would; Err() tells the two apart.
class ReaderBuf : public std::streambuf {
 public:
  const util::Error& Err() const { return err_; }

 protected:
  // Fills up to n bytes of `out`; 0 at the end of the data.
  virtual util::Result<std::size_t> read(char* out, std::size_t n) = 0;
  int_type underflow() override;

 private:
  std::array<char, 64 * 1024> buf_;
  util::Error err_;
};

// The error that ended reading `in`, or no error when it reached its end.
util::Error ReadError(const std::istream& in);

// A file opened for reading.
class FileReader : public ReaderBuf {
 public:
  // Errors read "open <path>: <cause>".
  static util::Result<std::unique_ptr<FileReader>> Open(const std::string& path);

 protected:
  util::Result<std::size_t> read(char* out, std::size_t n) override;

 private:
  FileReader(std::string path, util::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  util::UniqueFd fd_;
};

// The decompressed content of a gzip stream (one or more members).
class GzipReader : public ReaderBuf {
 public:
  // Reads as far as the first content, so an invalid header is reported
  // here ("gzip: invalid header") rather than by the first read.
  static util::Result<std::unique_ptr<GzipReader>> Open(std::istream& src);
  ~GzipReader() override;

 protected:
  util::Result<std::size_t> read(char* out, std::size_t n) override;

 private:
  explicit GzipReader(std::istream& src);
  util::Error fill();
  util::Error inflateError(int rc) const;

  std::istream& src_;
  z_stream z_{};
  gz_header head_{};
  std::array<unsigned char, 64 * 1024> in_;
  bool src_end_ = false;
  bool member_end_ = false;
};

}  // namespace tunlab::update
