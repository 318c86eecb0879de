// Raw bytes through the Web UI's request parser (the limits its sessions
// use) into the static-file responder: targets, Range, If-Range and the
// conditional dates. The answer's body must stay inside the served file and
// agree with its Content-Length; a date the parser accepts must survive
// being written and read back.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include "embed/file_set.h"
#include "fuzz_glue.h"
#include "rpc/static_files.h"

namespace {

using namespace tunlab;

constexpr std::time_t kModified = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT

const rpc::StaticFiles& files() {
  static const rpc::StaticFiles files(embed::FileSet({{"index.html", "<!doctype html><title>app</title>"},
                                                      {"favicon.ico", std::string_view("\0\0\1\0", 4)},
                                                      {"assets/app.js", "console.log('0123456789abcdef');\n"},
                                                      {"assets/empty.css", ""},
                                                      {"assets/app.js.gz", "gzip copy"}}),
                                      kModified);
  return files;
}

void checkDate(std::string_view value) {
  const std::time_t t = rpc::ParseHttpDate(value);
  if (t == -1) return;
  FUZZ_CHECK(rpc::ParseHttpDate(rpc::HttpDate(t)) == t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace http = boost::beast::http;
  http::request_parser<http::string_body> parser;
  parser.body_limit(64 * 1024);
  parser.eager(true);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (ec || !parser.is_header_done()) return 0;
  const rpc::HttpRequest& req = parser.get();

  for (const auto field : {http::field::if_modified_since, http::field::if_unmodified_since, http::field::if_range}) {
    checkDate(req[field]);
  }
  (void)rpc::RequestPath(req.target());

  rpc::HttpResponse res = files().Serve(req);
  const auto body = res.body();
  unsigned sum = 0;
  for (const char c : body) sum += static_cast<unsigned char>(c);  // ASan checks every byte is readable
  (void)sum;
  if (const auto length = res[http::field::content_length]; !length.empty() && req.method() != http::verb::head) {
    FUZZ_CHECK(length == std::to_string(body.size()));
  }
  return 0;
}
