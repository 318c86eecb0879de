// The small text parsers: the line splitter, Base64 and hex, the embedded
// tree's path check and the frpc version order. Each gets the whole input
// and is held to a property a caller relies on.
#include <algorithm>
#include <string>

#include "embed/file_set.h"
#include "fuzz_glue.h"
#include "util/crypto.h"
#include "util/process.h"
#include "util/version.h"

namespace {

using namespace tunlab;

void splitLines(std::string_view in) {
  constexpr std::size_t kMax = 16;
  util::LineSplitter lines(kMax);
  // The first byte picks the size of the pieces the stream arrives in.
  const std::size_t piece = in.empty() ? 1 : static_cast<unsigned char>(in[0]) % 7 + 1;
  std::size_t out = 0;
  auto drain = [&] {
    while (auto line = lines.Next()) {
      FUZZ_CHECK(line->size() <= kMax);
      FUZZ_CHECK(line->find('\n') == std::string::npos);
      out += line->size();
    }
  };
  for (std::size_t at = 0; at < in.size(); at += piece) {
    lines.Append(in.substr(at, piece));
    drain();
  }
  lines.Finish();
  drain();
  FUZZ_CHECK(out <= in.size());
}

void codecs(std::string_view in) {
  const util::Bytes raw(in.begin(), in.end());
  auto b64 = util::Base64Decode(util::Base64Encode(raw));
  FUZZ_CHECK(b64.Ok() && *b64 == raw);
  auto hex = util::HexDecode(util::HexEncode(raw));
  FUZZ_CHECK(hex.Ok() && *hex == raw);
  // Whatever the decoders accept, they give back in canonical form.
  if (auto d = util::Base64Decode(in); d.Ok()) FUZZ_CHECK(*util::Base64Decode(util::Base64Encode(*d)) == *d);
  if (auto d = util::HexDecode(in); d.Ok()) FUZZ_CHECK(d->size() * 2 == in.size());
}

void path(std::string_view in) {
  if (!embed::ValidPath(in) || in == ".") return;
  FUZZ_CHECK(!in.empty() && in.front() != '/' && in.back() != '/');
  for (std::size_t at = 0; at <= in.size();) {
    const std::size_t end = std::min(in.find('/', at), in.size());
    const std::string_view element = in.substr(at, end - at);
    FUZZ_CHECK(!element.empty() && element != "." && element != "..");
    at = end + 1;
  }
}

void versions(std::string_view in) {
  const auto cut = std::min(in.find('\n'), in.size());
  const std::string_view a = in.substr(0, cut), b = in.substr(std::min(cut + 1, in.size()));
  FUZZ_CHECK(!util::FrpcVersionLessThan(a, a));
  FUZZ_CHECK(!(util::FrpcVersionLessThan(a, b) && util::FrpcVersionLessThan(b, a)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::Text(data, size);
  splitLines(in);
  codecs(in);
  path(in);
  versions(in);
  return 0;
}
