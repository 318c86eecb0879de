// The checks of a task before anything is applied: its MD5 text and the
// signature of its downloaded file.
#include <istream>

#include "embed/signature.h"
#include "env/env.h"
#include "update/streams.h"
#include "update/task.h"

namespace tunlab::update {

namespace {

// Types whose signature covers the decompressed file.
bool isGzipType(const std::string& type) { return type.size() >= 5 && type.ends_with("-gzip"); }

util::Error verifyStream(std::istream& in, const util::Bytes& sig) {
  util::Error err = embed::VerifyOrvex(in, sig);
  // A read that failed half-way hashed a short content; its cause is the
  // better answer than the mismatch that follows from it.
  if (util::Error read = ReadError(in)) return read;
  return err;
}

}  // namespace

util::Result<util::Bytes> UpdateTask::ParseMD5() const {
  if (Md5.size() != 32) return util::Error::New("MD5 必须为 32 位十六进制字符串");
  auto md5 = util::HexDecode(Md5);
  if (!md5) return util::Errorf("无效的 MD5: {}", md5.Err());
  return md5;
}

std::string UpdateTask::SourcePath() const { return env::JoinPath(std::string(kUpdateDir), Md5); }

util::Error UpdateTask::Verify() {
  if (Type == "url-open") return {};
  if (auto md5 = ParseMD5(); !md5) return md5.Err();
  auto decoded = util::Base64Decode(Signature);
  if (!decoded) return decoded.Err();
  sig = std::move(*decoded);

  auto file = FileReader::Open(SourcePath());
  if (!file) return file.Err();
  std::istream in(file->get());
  if (!isGzipType(Type)) return verifyStream(in, sig);
  auto gz = GzipReader::Open(in);
  if (!gz) return gz.Err();
  std::istream content(gz->get());
  return verifyStream(content, sig);
}

}  // namespace tunlab::update
