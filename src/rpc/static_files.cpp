// Static files of the embedded Web UI.
#include "rpc/static_files.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>

#include "util/crypto.h"
#include "util/strings.h"

namespace tunlab::rpc {

namespace {

constexpr std::string_view kIndex = "index.html";
constexpr std::string_view kNotFound = "404 page not found\n";
constexpr std::string_view kMethodNotAllowed = "405 method not allowed\n";

struct TypeByExtension {
  std::string_view ext;
  std::string_view type;
};

// Extensions are stored in lower case with their dot, the form ContentType looks up. The array
// size must follow the number of entries.
constexpr std::array<TypeByExtension, 20> kTypes = {{
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".webmanifest", "application/manifest+json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/vnd.microsoft.icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
}};

std::string contentType(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& t : kTypes) {
    if (t.ext == ext) return std::string(t.type);
  }
  return "application/octet-stream";
}

std::string eTagOf(std::string_view content) {
  util::Bytes digest = util::Sha256(content);
  digest.resize(16);
  return "\"" + util::HexEncode(digest) + "\"";
}

// Calls `fn` with each trimmed element of a comma-separated header value
// until it returns true; whether one did.
template <class Fn>
bool anyListItem(std::string_view list, Fn fn) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    if (fn(util::Trim(list.substr(0, comma)))) return true;
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
  }
  return false;
}

// Whether a list of entity tags (or "*") names `etag`, compared weakly.
bool etagListMatches(std::string_view list, std::string_view etag) {
  return anyListItem(list, [&](std::string_view tag) {
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    return tag == "*" || tag == etag;
  });
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// The q value of an Accept-Encoding element's parameters (";q=0.5"); 1 without one,
// 0 when it cannot be read.
double qValue(std::string_view params) {
  const auto q = params.find("q=");
  if (q == std::string_view::npos) return 1;
  const std::string_view text = util::Trim(params.substr(q + 2, params.find(';', q) - q - 2));
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

// Content-hashed names (the app's build puts every such file in assets/) never
// change their bytes; everything else may change with the next build.
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";
// Caches may store the file but must ask again before each use; the entity tag lets that question
// end in a short 304.
constexpr std::string_view kRevalidate = "no-cache";
constexpr std::string_view kGzipSuffix = ".gz";

std::optional<std::uint64_t> parseNumber(std::string_view s) {
  std::uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};

// serveFile maps these to 200, 206 and 416. ParseRange writes `out` only for kPart, so the
// caller's preset full range still holds for kWhole.
enum class RangeResult { kWhole, kPart, kUnsatisfiable };

// A single byte range against a body of `size` bytes. A Range of another
// unit or that does not parse is ignored, as HTTP asks, and so are several
// ranges: the whole body, which every client accepts. Only a well-formed
// range that misses the body is unsatisfiable.
RangeResult parseRange(std::string_view header, std::uint64_t size, ByteRange& out) {
  constexpr std::string_view kUnit = "bytes=";  // the unit's name is case-insensitive
  if (header.size() < kUnit.size() || !equalsNoCase(header.substr(0, kUnit.size()), kUnit)) {
    return RangeResult::kWhole;
  }
  const std::string_view spec = util::Trim(header.substr(kUnit.size()));
  if (spec.find(',') != std::string_view::npos) return RangeResult::kWhole;
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeResult::kWhole;
  const std::string_view a = util::Trim(spec.substr(0, dash));
  const std::string_view b = util::Trim(spec.substr(dash + 1));
  if (a.empty()) {  // the last N bytes
    const auto n = parseNumber(b);
    if (!n) return RangeResult::kWhole;
    if (*n == 0 || size == 0) return RangeResult::kUnsatisfiable;
    out.length = std::min(*n, size);
    out.first = size - out.length;
    return RangeResult::kPart;
  }
  const auto first = parseNumber(a);
  if (!first) return RangeResult::kWhole;
  std::optional<std::uint64_t> last;
  if (!b.empty()) {
    last = parseNumber(b);
    if (!last || *last < *first) return RangeResult::kWhole;
  }
  if (*first >= size) return RangeResult::kUnsatisfiable;
  out.first = *first;
  out.length = std::min(last.value_or(size - 1), size - 1) - *first + 1;
  return RangeResult::kPart;
}

}  // namespace

// The day and month names come from the C locale in force, so the English names HTTP needs depend
// on it staying "C". Zero gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string HttpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::array<char, 64> buf{};
  const std::size_t n = std::strftime(buf.data(), buf.size(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf.data(), n);
}

// Reads only the format HttpDate writes and returns -1 for anything else, including trailing text.
// timegm is needed because the fields are UTC; mktime would apply the local zone.
std::time_t ParseHttpDate(std::string_view text) {
  std::tm tm{};
  const std::string s(text);
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return -1;
  return timegm(&tm);
}

bool AcceptsGzip(std::string_view accept_encoding) {
  // An explicit "gzip" element decides; otherwise "*" does.
  std::optional<double> gzip;
  std::optional<double> any;
  anyListItem(accept_encoding, [&](std::string_view item) {
    const auto semi = item.find(';');
    const std::string_view coding = util::Trim(item.substr(0, semi));
    const double q = semi == std::string_view::npos ? 1 : qValue(item.substr(semi + 1));
    if (equalsNoCase(coding, "gzip") || equalsNoCase(coding, "x-gzip")) gzip = q;
    if (coding == "*") any = q;
    return false;
  });
  return gzip ? *gzip > 0 : any.value_or(0) > 0;
}

std::string RequestPath(std::string_view target) {
  // The query and fragment are cut before decoding, so an escaped "%3F" stays part of the path.
  target = target.substr(0, target.find_first_of("?#"));
  std::string out;
  out.reserve(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    unsigned value = 0;
    // Both characters must be hex digits: "%20" becomes a space, while "%4x" or a cut-off "%4" at
    // the end is copied as it stands.
    if (target[i] == '%' && i + 2 < target.size() &&
        std::from_chars(target.data() + i + 1, target.data() + i + 3, value, 16).ptr == target.data() + i + 3) {
      out.push_back(static_cast<char>(value));
      i += 2;
    } else {
      out.push_back(target[i]);
    }
  }
  return out;
}

StaticFiles::StaticFiles(embed::FileSet tree, std::time_t modified)
    : tree_(std::move(tree)), modified_(modified), last_modified_(HttpDate(modified)) {
  const auto& all = tree_.Files();
  for (const auto& [name, content] : all) {
    // A gzip copy is a form of its file, not a file of its own.
    if (name.ends_with(kGzipSuffix) && all.count(name.substr(0, name.size() - kGzipSuffix.size())) != 0) continue;
    File file{Variant{content, eTagOf(content)}, std::nullopt, contentType(name),
              name.starts_with("assets/") ? kImmutable : kRevalidate};
    if (auto gz = all.find(name + std::string(kGzipSuffix)); gz != all.end() && gz->second.size() < content.size()) {
      file.gzip = Variant{gz->second, eTagOf(gz->second)};
    }
    files_.emplace(name, std::move(file));
  }
}

// Returns a key of files_, a directory name, or the start page for everything else. The name is
// checked after decoding, so escaped characters cannot bypass ValidPath.
std::string StaticFiles::resolve(std::string_view target) const {
  std::string name = RequestPath(target);
  if (name.starts_with('/')) name.erase(0, 1);
  if (name.empty() || !embed::ValidPath(name)) return std::string(kIndex);
  if (files_.count(name) != 0 || tree_.ReadDir(name)) return name;
  return std::string(kIndex);
}

HttpResponse StaticFiles::Serve(const HttpRequest& req) const {
  const std::string name = resolve(req.target());
  HttpResponse res;
  res.version(req.version());
  res.keep_alive(req.keep_alive());
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    // Files are only read here; a POST or PUT must not look as if it did something.
    res.result(http::status::method_not_allowed);
    res.set(http::field::allow, "GET, HEAD");
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = {kMethodNotAllowed.data(), kMethodNotAllowed.size()};
    res.prepare_payload();
    return res;
  }
  if (auto it = files_.find(name); it != files_.end()) return serveFile(req, it->second);
  if (name != kIndex) {
    // A directory: its slash form falls back to the start page.
    res.result(http::status::moved_permanently);
    res.set(http::field::location, name.substr(name.rfind('/') + 1) + "/");
  } else {
    res.result(http::status::not_found);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = {kNotFound.data(), kNotFound.size()};
  }
  res.prepare_payload();
  return res;
}

bool StaticFiles::notModified(const HttpRequest& req, const Variant& variant) const {
  if (auto inm = req.find(http::field::if_none_match); inm != req.end()) {
    return etagListMatches(inm->value(), variant.etag);
  }
  if (auto ims = req.find(http::field::if_modified_since); ims != req.end()) {
    const std::time_t since = ParseHttpDate(ims->value());
    return since >= 0 && modified_ <= since;
  }
  return false;
}

HttpResponse StaticFiles::serveFile(const HttpRequest& req, const File& file) const {
  HttpResponse res;
  res.version(req.version());
  res.keep_alive(req.keep_alive());
  // The compressed form is an entity of its own: its own tag, and ranges count its bytes.
  auto accept = req.find(http::field::accept_encoding);
  const bool compressed = file.gzip && accept != req.end() && AcceptsGzip(accept->value());
  const Variant& variant = compressed ? *file.gzip : file.plain;
  if (file.gzip) res.set(http::field::vary, "Accept-Encoding");
  res.set(http::field::etag, variant.etag);
  res.set(http::field::last_modified, last_modified_);
  res.set(http::field::cache_control, file.cache_control);
  if (notModified(req, variant)) {
    res.result(http::status::not_modified);
    return res;
  }
  res.set(http::field::content_type, file.type);
  if (compressed) res.set(http::field::content_encoding, "gzip");
  res.set(http::field::accept_ranges, "bytes");
  const std::uint64_t size = variant.content.size();
  ByteRange range{0, size};
  RangeResult kind = RangeResult::kWhole;
  auto header = req.find(http::field::range);
  auto if_range = req.find(http::field::if_range);
  const bool range_applies = if_range == req.end() || if_range->value() == variant.etag ||
                             if_range->value() == last_modified_;
  if (header != req.end() && range_applies) kind = parseRange(header->value(), size, range);
  if (kind == RangeResult::kUnsatisfiable) {
    res.result(http::status::range_not_satisfiable);
    res.set(http::field::content_range, fmt::format("bytes */{}", size));
    res.erase(http::field::content_type);
    res.prepare_payload();
    return res;
  }
  if (kind == RangeResult::kPart) {
    res.result(http::status::partial_content);
    res.set(http::field::content_range,
            fmt::format("bytes {}-{}/{}", range.first, range.first + range.length - 1, size));
  } else {
    res.result(http::status::ok);
  }
  // HEAD gets the length that GET would have, without the bytes.
  // The range lies inside the file, whose size is a size_t.
  if (req.method() != http::verb::head) {
    res.body() = {variant.content.data() + range.first, static_cast<std::size_t>(range.length)};
  }
  res.content_length(range.length);
  return res;
}

}  // namespace tunlab::rpc
