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

struct TypeByExtension {
  std::string_view ext;
  std::string_view type;
};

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

std::string ContentType(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& t : kTypes) {
    if (t.ext == ext) return std::string(t.type);
  }
  return "application/octet-stream";
}

std::string ETagOf(std::string_view content) {
  util::Bytes digest = util::Sha256(content);
  digest.resize(16);
  return "\"" + util::HexEncode(digest) + "\"";
}

// Whether a list of entity tags (or "*") names `etag`, compared weakly.
bool EtagListMatches(std::string_view list, std::string_view etag) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view tag = util::Trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (tag == "*") return true;
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == etag) return true;
  }
  return false;
}

std::optional<std::uint64_t> ParseNumber(std::string_view s) {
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

enum class RangeResult { kWhole, kPart, kUnsatisfiable };

// A single "bytes=" range against a body of `size` bytes. Several ranges are
// answered with the whole body, which a client must accept.
RangeResult ParseRange(std::string_view header, std::uint64_t size, ByteRange& out) {
  if (!header.starts_with("bytes=")) return RangeResult::kUnsatisfiable;
  const std::string_view spec = util::Trim(header.substr(6));
  if (spec.find(',') != std::string_view::npos) return RangeResult::kWhole;
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeResult::kUnsatisfiable;
  const std::string_view a = util::Trim(spec.substr(0, dash));
  const std::string_view b = util::Trim(spec.substr(dash + 1));
  if (a.empty()) {  // the last N bytes
    const auto n = ParseNumber(b);
    if (!n || *n == 0 || size == 0) return RangeResult::kUnsatisfiable;
    out.length = std::min(*n, size);
    out.first = size - out.length;
    return RangeResult::kPart;
  }
  const auto first = ParseNumber(a);
  if (!first || *first >= size) return RangeResult::kUnsatisfiable;
  std::uint64_t last = size - 1;
  if (!b.empty()) {
    const auto l = ParseNumber(b);
    if (!l || *l < *first) return RangeResult::kUnsatisfiable;
    last = std::min(*l, size - 1);
  }
  out.first = *first;
  out.length = last - *first + 1;
  return RangeResult::kPart;
}

}  // namespace

std::string HttpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::array<char, 64> buf{};
  const std::size_t n = std::strftime(buf.data(), buf.size(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf.data(), n);
}

std::time_t ParseHttpDate(std::string_view text) {
  std::tm tm{};
  const std::string s(text);
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return -1;
  return timegm(&tm);
}

std::string RequestPath(std::string_view target) {
  target = target.substr(0, target.find_first_of("?#"));
  std::string out;
  out.reserve(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    unsigned value = 0;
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
  for (const auto& [name, content] : tree_.Files()) {
    files_.emplace(name, File{content, ETagOf(content), ContentType(name)});
  }
}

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

bool StaticFiles::notModified(const HttpRequest& req, const File& file) const {
  if (auto inm = req.find(http::field::if_none_match); inm != req.end()) {
    return EtagListMatches(inm->value(), file.etag);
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
  res.set(http::field::etag, file.etag);
  res.set(http::field::last_modified, last_modified_);
  if (notModified(req, file)) {
    res.result(http::status::not_modified);
    return res;
  }
  res.set(http::field::content_type, file.type);
  res.set(http::field::accept_ranges, "bytes");
  const std::uint64_t size = file.content.size();
  ByteRange range{0, size};
  RangeResult kind = RangeResult::kWhole;
  auto header = req.find(http::field::range);
  auto if_range = req.find(http::field::if_range);
  const bool range_applies = if_range == req.end() || if_range->value() == file.etag ||
                             if_range->value() == last_modified_;
  if (header != req.end() && range_applies) kind = ParseRange(header->value(), size, range);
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
  if (req.method() != http::verb::head) res.body() = {file.content.data() + range.first, range.length};
  res.content_length(range.length);
  return res;
}

}  // namespace tunlab::rpc
