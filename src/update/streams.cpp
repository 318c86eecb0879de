// File and gzip readers behind the update's input streams.
#include "update/streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tunlab::update {

ReaderBuf::int_type ReaderBuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  if (err_) return traits_type::eof();
  auto n = read(buf_.data(), buf_.size());
  if (!n) err_ = n.Err();
  if (!n || *n == 0) return traits_type::eof();
  setg(buf_.data(), buf_.data(), buf_.data() + *n);
  return traits_type::to_int_type(*gptr());
}

util::Error ReadError(const std::istream& in) {
  // A stream over some other kind of buffer has no stored cause, and only its bad bit can be
  // reported.
  if (const auto* buf = dynamic_cast<const ReaderBuf*>(in.rdbuf()); buf && buf->Err()) return buf->Err();
  if (in.bad()) return util::Error::New("read error");
  return {};
}

util::Result<std::unique_ptr<FileReader>> FileReader::Open(const std::string& path) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return util::Errorf("open {}: {}", path, util::ErrnoText(errno));
  return std::unique_ptr<FileReader>(new FileReader(path, std::move(fd)));
}

util::Result<std::size_t> FileReader::read(char* out, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd_.Get(), out, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return util::Errorf("read {}: {}", path_, util::ErrnoText(errno));
  }
}

GzipReader::GzipReader(std::istream& src) : src_(src) {}

// Also runs when inflateInit2 failed: z_ starts zeroed, and inflateEnd merely returns an error for
// a stream without state.
GzipReader::~GzipReader() { inflateEnd(&z_); }

util::Result<std::unique_ptr<GzipReader>> GzipReader::Open(std::istream& src) {
  std::unique_ptr<GzipReader> r(new GzipReader(src));
  // 16 + the largest window: a gzip wrapper and nothing else.
  if (inflateInit2(&r->z_, 16 + MAX_WBITS) != Z_OK) return util::Error::New("gzip: out of memory");
  // zlib keeps the pointer to head_ and sets its done field to 1 once the header is complete,
  // which InflateError relies on.
  inflateGetHeader(&r->z_, &r->head_);
  // Peeking one character drives underflow and Read, so a bad header already shows in Err(). Empty
  // content gives an end of file but no error.
  r->sgetc();
  if (r->Err()) return r->Err();
  return r;
}

util::Error GzipReader::fill() {
  if (z_.avail_in > 0 || src_end_) return {};
  src_.read(reinterpret_cast<char*>(in_.data()), static_cast<std::streamsize>(in_.size()));
  z_.next_in = in_.data();
  z_.avail_in = static_cast<uInt>(src_.gcount());
  if (z_.avail_in == 0) src_end_ = true;
  return ReadError(src_);
}

util::Error GzipReader::inflateError(int rc) const {
  if (rc == Z_BUF_ERROR) return util::Error::New("unexpected EOF");
  if (head_.done != 1) return util::Error::New("gzip: invalid header");
  return util::Errorf("gzip: {}", z_.msg ? z_.msg : "corrupt input");
}

util::Result<std::size_t> GzipReader::read(char* out, std::size_t n) {
  z_.next_out = reinterpret_cast<Bytef*>(out);
  z_.avail_out = static_cast<uInt>(n);
  while (z_.avail_out == n) {
    if (auto err = fill()) return err;
    if (member_end_) {
      if (z_.avail_in == 0) return std::size_t{0};
      // Another member follows: its header is checked like the first.
      inflateReset(&z_);
      head_ = {};
      inflateGetHeader(&z_, &head_);
      member_end_ = false;
    }
    const int rc = inflate(&z_, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      member_end_ = true;
    } else if (rc != Z_OK) {
      return inflateError(rc);
    }
  }
  return n - z_.avail_out;
}

}  // namespace tunlab::update
