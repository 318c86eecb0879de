#include "rpc/static_files.h"

#include <gtest/gtest.h>

#include <string>

namespace tunlab::rpc {
namespace {

using Files = std::map<std::string, std::string_view, std::less<>>;

// This second is Tue, 14 Nov 2023 22:13:20 GMT, the Last-Modified value the tests expect for every
// file. Change one and the date strings below must change too.
constexpr std::time_t kBuilt = 1700000000;

const embed::FileSet& tree() {
  static const embed::FileSet tree(Files{{"index.html", "<html>start</html>"},
                                         {"favicon.ico", "ICON"},
                                         {"assets/app.js", "console.log('0123456789');"},
                                         {"assets/style.css", "body{}"},
                                         // gzip copies made at build time (any bytes will do here):
                                         // one smaller than its file, one that did not pay off
                                         {"assets/app.js.gz", "GZ-app"},
                                         {"favicon.ico.gz", "larger than the icon"}});
  return tree;
}

const StaticFiles& app() {
  static const StaticFiles files(tree(), kBuilt);
  return files;
}

HttpResponse get(const std::string& target, std::initializer_list<std::pair<http::field, std::string>> headers = {},
                 http::verb method = http::verb::get) {
  HttpRequest req{method, target, 11};
  for (const auto& [f, v] : headers) req.set(f, v);
  return app().Serve(req);
}

std::string_view body(const HttpResponse& res) { return {res.body().data(), res.body().size()}; }

TEST(StaticFiles, NamesOutsideTheAppGetTheStartPage) {
  for (const char* target : {"/", "/tunnels", "/settings/advanced?tab=2", "/assets/", "/assets/missing.js",
                             "/../index.html", "/assets//app.js", "/index.html/"}) {
    HttpResponse res = get(target);
    EXPECT_EQ(res.result(), http::status::ok) << target;
    EXPECT_EQ(body(res), "<html>start</html>") << target;
    EXPECT_EQ(res[http::field::content_type], "text/html; charset=utf-8") << target;
  }
}

TEST(StaticFiles, FilesWithTypeAndValidators) {
  struct Case {
    const char* target;
    const char* body;
    const char* type;
  };
  for (const Case& c : {Case{"/assets/app.js", "console.log('0123456789');", "text/javascript; charset=utf-8"},
                        Case{"/assets/style.css", "body{}", "text/css; charset=utf-8"},
                        Case{"/favicon.ico", "ICON", "image/vnd.microsoft.icon"},
                        Case{"/assets/%61pp.js", "console.log('0123456789');", "text/javascript; charset=utf-8"}}) {
    HttpResponse res = get(c.target);
    EXPECT_EQ(res.result(), http::status::ok) << c.target;
    EXPECT_EQ(body(res), c.body) << c.target;
    EXPECT_EQ(res[http::field::content_type], c.type) << c.target;
    EXPECT_EQ(res[http::field::last_modified], "Tue, 14 Nov 2023 22:13:20 GMT");
    EXPECT_EQ(res[http::field::etag].size(), 34u);
  }
  EXPECT_NE(get("/assets/app.js")[http::field::etag], get("/favicon.ico")[http::field::etag]);
  // A directory is redirected to its slash form, which is the start page.
  HttpResponse dir = get("/assets");
  EXPECT_EQ(dir.result(), http::status::moved_permanently);
  EXPECT_EQ(dir[http::field::location], "assets/");
}

TEST(StaticFiles, ConditionalRequests) {
  const std::string etag(get("/assets/app.js")[http::field::etag]);
  struct Case {
    http::field field;
    std::string value;
    http::status want;
  };
  for (const Case& c :
       {Case{http::field::if_none_match, etag, http::status::not_modified},
        Case{http::field::if_none_match, "\"other\", W/" + etag, http::status::not_modified},
        Case{http::field::if_none_match, "*", http::status::not_modified},
        Case{http::field::if_none_match, "\"other\"", http::status::ok},
        Case{http::field::if_modified_since, "Tue, 14 Nov 2023 22:13:20 GMT", http::status::not_modified},
        Case{http::field::if_modified_since, "Tue, 14 Nov 2023 22:13:19 GMT", http::status::ok},
        Case{http::field::if_modified_since, "yesterday", http::status::ok}}) {
    HttpResponse res = get("/assets/app.js", {{c.field, c.value}});
    EXPECT_EQ(res.result(), c.want) << c.value;
    EXPECT_EQ(body(res).empty(), c.want == http::status::not_modified) << c.value;
  }
  // The entity tag wins over the date.
  EXPECT_EQ(get("/assets/app.js", {{http::field::if_none_match, "\"other\""},
                                   {http::field::if_modified_since, "Tue, 14 Nov 2023 22:13:20 GMT"}})
                .result(),
            http::status::ok);
}

TEST(StaticFiles, Ranges) {
  // The asset is 26 bytes long.
  static constexpr const char* kApp = "console.log('0123456789');";
  struct Case {
    const char* range;
    http::status want;
    const char* body;
    const char* content_range;
  };
  for (const Case& c : {
           Case{"bytes=0-6", http::status::partial_content, "console", "bytes 0-6/26"},
           Case{"bytes=24-", http::status::partial_content, ");", "bytes 24-25/26"},
           Case{"bytes=-3", http::status::partial_content, "');", "bytes 23-25/26"},
           Case{"bytes=20-99", http::status::partial_content, "789');", "bytes 20-25/26"},
           Case{"bytes=-99", http::status::partial_content, "console.log('0123456789');", "bytes 0-25/26"},
           Case{"Bytes=0-6", http::status::partial_content, "console", "bytes 0-6/26"},
           // Well-formed but past the end: nothing to send.
           Case{"bytes=26-", http::status::range_not_satisfiable, "", "bytes */26"},
           Case{"bytes=26-30", http::status::range_not_satisfiable, "", "bytes */26"},
           Case{"bytes=-0", http::status::range_not_satisfiable, "", "bytes */26"},
           // Another unit, or no valid range: the header is ignored.
           Case{"items=0-1", http::status::ok, kApp, ""},
           Case{"pages=1-2", http::status::ok, kApp, ""},
           Case{"bytes=5-2", http::status::ok, kApp, ""},
           Case{"bytes=--1", http::status::ok, kApp, ""},
           Case{"bytes=", http::status::ok, kApp, ""},
           Case{"bytes=x-3", http::status::ok, kApp, ""},
           Case{"bytes=3-x", http::status::ok, kApp, ""},
           Case{"bytes=7", http::status::ok, kApp, ""},
           Case{"bytes 0-1", http::status::ok, kApp, ""},
           Case{"bytes=0-1,4-5", http::status::ok, kApp, ""},
       }) {
    HttpResponse res = get("/assets/app.js", {{http::field::range, c.range}});
    EXPECT_EQ(res.result(), c.want) << c.range;
    EXPECT_EQ(body(res), c.body) << c.range;
    EXPECT_EQ(res[http::field::content_range], c.content_range) << c.range;
  }
  // A range for another version of the file gets the whole file.
  EXPECT_EQ(get("/assets/app.js", {{http::field::range, "bytes=0-1"}, {http::field::if_range, "\"old\""}}).result(),
            http::status::ok);
}

// Bodies point into the file set itself: a large file costs no copy per request.
TEST(StaticFiles, BodiesAreViewsOfTheEmbeddedBytes) {
  const std::string_view app = *tree().ReadFile("assets/app.js");
  EXPECT_EQ(get("/assets/app.js").body().data(), app.data());
  EXPECT_EQ(get("/assets/app.js", {{http::field::range, "bytes=8-10"}}).body().data(), app.data() + 8);
}

// The files are only read: other methods are refused, so that a POST or a
// PUT cannot look as if it had done something.
TEST(StaticFiles, OnlyGetAndHeadAreServed) {
  for (http::verb method :
       {http::verb::post, http::verb::put, http::verb::delete_, http::verb::options, http::verb::patch}) {
    for (const char* target : {"/assets/app.js", "/", "/tunnels/3"}) {
      HttpResponse res = get(target, {}, method);
      EXPECT_EQ(res.result(), http::status::method_not_allowed) << http::to_string(method) << " " << target;
      EXPECT_EQ(res[http::field::allow], "GET, HEAD");
      EXPECT_EQ(body(res), "405 method not allowed\n");
    }
  }
}

TEST(StaticFiles, HeadHasTheLengthButNoBody) {
  HttpResponse res = get("/assets/app.js", {}, http::verb::head);
  EXPECT_EQ(res.result(), http::status::ok);
  EXPECT_TRUE(body(res).empty());
  EXPECT_EQ(res[http::field::content_length], "26");
}

TEST(StaticFiles, GzipCopyForClientsThatAcceptIt) {
  const std::string plain_tag(get("/assets/app.js")[http::field::etag]);
  struct Case {
    const char* accept;
    bool compressed;
  };
  for (const Case& c :
       {Case{"gzip", true}, Case{"deflate, gzip;q=0.5", true}, Case{"GZIP", true}, Case{"br, *;q=0.1", true},
        Case{"x-gzip", true}, Case{"gzip;q=0", false}, Case{"gzip;q=0, *", false}, Case{"*;q=0", false},
        Case{"identity", false}, Case{"", false}, Case{"gzip;q=bad", false}}) {
    HttpResponse res = get("/assets/app.js", {{http::field::accept_encoding, c.accept}});
    EXPECT_EQ(res.result(), http::status::ok) << c.accept;
    EXPECT_EQ(body(res), c.compressed ? "GZ-app" : "console.log('0123456789');") << c.accept;
    EXPECT_EQ(res[http::field::content_encoding], c.compressed ? "gzip" : "") << c.accept;
    EXPECT_EQ(res[http::field::vary], "Accept-Encoding") << c.accept;
    EXPECT_EQ(res[http::field::etag] == plain_tag, !c.compressed) << c.accept;
    EXPECT_EQ(res[http::field::content_type], "text/javascript; charset=utf-8") << c.accept;
  }
  // A copy that came out larger is never sent, and the file does not vary.
  HttpResponse icon = get("/favicon.ico", {{http::field::accept_encoding, "gzip"}});
  EXPECT_EQ(body(icon), "ICON");
  EXPECT_EQ(icon[http::field::content_encoding], "");
  EXPECT_EQ(icon[http::field::vary], "");
  // The copies are no files of their own.
  EXPECT_EQ(body(get("/assets/app.js.gz")), "<html>start</html>");
}

TEST(StaticFiles, GzipCopyIsAnEntityOfItsOwn) {
  const std::pair<http::field, std::string> gzip{http::field::accept_encoding, "gzip"};
  const std::string plain_tag(get("/assets/app.js")[http::field::etag]);
  const std::string gzip_tag(get("/assets/app.js", {gzip})[http::field::etag]);
  // Ranges count the bytes sent; validators name the form they came with.
  HttpResponse part = get("/assets/app.js", {gzip, {http::field::range, "bytes=0-1"}});
  EXPECT_EQ(part.result(), http::status::partial_content);
  EXPECT_EQ(body(part), "GZ");
  EXPECT_EQ(part[http::field::content_range], "bytes 0-1/6");
  EXPECT_EQ(
      get("/assets/app.js", {gzip, {http::field::range, "bytes=0-1"}, {http::field::if_range, plain_tag}}).result(),
      http::status::ok);
  HttpResponse same = get("/assets/app.js", {gzip, {http::field::if_none_match, gzip_tag}});
  EXPECT_EQ(same.result(), http::status::not_modified);
  EXPECT_EQ(same[http::field::vary], "Accept-Encoding");
  EXPECT_EQ(get("/assets/app.js", {gzip, {http::field::if_none_match, plain_tag}}).result(), http::status::ok);
  HttpResponse head = get("/assets/app.js", {gzip}, http::verb::head);
  EXPECT_EQ(head[http::field::content_length], "6");
  EXPECT_TRUE(body(head).empty());
}

TEST(StaticFiles, HashedAssetsAreCachedAndTheRestRevalidated) {
  for (const char* target : {"/assets/app.js", "/assets/style.css"}) {
    EXPECT_EQ(get(target)[http::field::cache_control], "public, max-age=31536000, immutable") << target;
  }
  for (const char* target : {"/", "/index.html", "/tunnels", "/favicon.ico"}) {
    EXPECT_EQ(get(target)[http::field::cache_control], "no-cache") << target;
  }
}

}  // namespace
}  // namespace tunlab::rpc
