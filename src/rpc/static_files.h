// The Web UI's file handler: serves the embedded app with content types,
// validators (ETag, Last-Modified), conditional requests and single ranges.
// Paths the app does not ship get its start page, so the app can route them.
// A file with a gzip copy beside it ("<name>.gz", made when the executable is
// built) is sent compressed to clients that accept gzip; the copies are not
// files of their own. Content-hashed assets are cacheable for a year, every
// other file is revalidated.
#pragma once

#include <boost/beast/http.hpp>
#include <boost/beast/http/span_body.hpp>

#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "embed/file_set.h"

namespace tunlab::rpc {

namespace http = boost::beast::http;

using HttpRequest = http::request<http::string_body>;
// Response bodies are views of bytes that outlive the response: the embedded
// files (or a range of one) and fixed texts, written without a copy.
using HttpResponse = http::response<http::span_body<const char>>;

class StaticFiles {
 public:
  // `modified` is the time every file claims as its modification time.
  StaticFiles(embed::FileSet tree, std::time_t modified);

  // The response to a request for a path outside the WebSocket route.
  HttpResponse Serve(const HttpRequest& req) const;

 private:
  // One stored form of a file: as built, or its gzip copy.
  struct Variant {
    std::string_view content;
    std::string etag;
  };
  struct File {
    Variant plain;
    std::optional<Variant> gzip;  // only when smaller than the file itself
    std::string type;
    std::string_view cache_control;
  };

  // The tree entry a request path names, after the fallback to the start page.
  std::string resolve(std::string_view target) const;
  HttpResponse serveFile(const HttpRequest& req, const File& file) const;
  bool notModified(const HttpRequest& req, const Variant& variant) const;

  embed::FileSet tree_;
  std::map<std::string, File, std::less<>> files_;
  std::time_t modified_;
  std::string last_modified_;
};

// "Sun, 06 Nov 1994 08:49:37 GMT"; and back, -1 when the text is no such date.
std::string HttpDate(std::time_t t);
std::time_t ParseHttpDate(std::string_view text);

// Whether an Accept-Encoding value admits gzip (by name or "*", with q > 0).
bool AcceptsGzip(std::string_view accept_encoding);

// The request target's path, percent-decoded, without query or fragment.
std::string RequestPath(std::string_view target);

}  // namespace tunlab::rpc
