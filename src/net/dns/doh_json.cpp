// DNS-over-HTTPS lookups in the JSON form, through libcurl's multi interface
// so that the race context's wake-up descriptor ends a transfer at once.
#include "net/dns/doh_json.h"

#include <curl/curl.h>
#include <idn2.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include "util/json_depth.h"
#include "util/strings.h"
#include "util/url.h"
#include "util/version.h"

namespace tunlab::net::dns {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Query-string unescaping ("+" is a space); false for a broken escape.
bool queryUnescape(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out.push_back(' ');
    } else if (in[i] == '%') {
      if (i + 2 >= in.size()) return false;
      const int hi = util::HexDigitValue(in[i + 1]), lo = util::HexDigitValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return true;
}

// The parameters of a query string; pairs that do not decode are dropped.
std::map<std::string, std::vector<std::string>> parseQuery(std::string_view query) {
  // The map sorts by key, so a query rebuilt from it comes out in key order; repeated values of
  // one key keep their order.
  std::map<std::string, std::vector<std::string>> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // A pair containing a semicolon is dropped whole: "a=1&b;c=2&d=3" leaves a and d.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const auto eq = pair.find('=');
    std::string key, value;
    if (!queryUnescape(pair.substr(0, eq), key)) continue;
    // A key without "=" is kept with an empty value, the same as "key=".
    if (eq != std::string_view::npos && !queryUnescape(pair.substr(eq + 1), value)) continue;
    out[key].push_back(value);
  }
  return out;
}

bool curlReady() {
  // A static local is initialised once even when several race tasks arrive together. The outcome
  // is remembered, so a failure is not retried.
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

// A JSON value that must be of one kind or null; anything else is a
// decoding error.
const nlohmann::json* field(const nlohmann::json& obj, std::string_view name) {
  // Keys match regardless of case, as the services' JSON is read elsewhere.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    // Only the key is lowered, so callers must pass the name in lower case. A null value and a
    // missing key both give a null pointer; the pointer refers into obj and is valid only as long
    // as obj is.
    if (lower(it.key()) == name) return it->is_null() ? nullptr : &*it;
  }
  return nullptr;
}

struct Transfer {
  std::string body;
  // Tells the size limit apart from other write failures, which libcurl reports with the same
  // code.
  bool too_large = false;
  std::string status;  // of the last response, after the protocol
};

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // Tested before appending, so the body never exceeds the limit. Returning 0 for a chunk with
  // data makes libcurl abort the transfer.
  if (t->body.size() + size * n > kMaxDohBody) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, size * n);
  return size * n;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // Each response of a redirect chain has its own status line, and the last one stays. "HTTP/1.1
  // 404 Not Found" is kept as "404 Not Found".
  if (line.substr(0, 5) == "HTTP/") {
    const auto sp = line.find(' ');
    line = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
    t->status = std::string(line);
  }
  // The full size must be returned for ignored lines too; a smaller number would abort the
  // transfer.
  return size * n;
}

}  // namespace

std::string UrlPart(CURLU* u, CURLUPart part) {
  char* v = nullptr;
  std::string out;
  // A part the URL does not have makes the call fail and yields an empty string. The text belongs
  // to libcurl's allocator, hence curl_free, which accepts null.
  if (curl_url_get(u, part, &v, 0) == CURLUE_OK && v != nullptr) out = v;
  curl_free(v);
  return out;
}

std::string Punycode(std::string_view host) {
  std::string trimmed(util::Trim(host));
  if (trimmed.empty()) return {};
  uint8_t* out = nullptr;
  const int rc =
      idn2_lookup_u8(reinterpret_cast<const uint8_t*>(trimmed.c_str()), &out, IDN2_NFC_INPUT | IDN2_TRANSITIONAL);
  if (rc != IDN2_OK || out == nullptr) {
    idn2_free(out);
    return trimmed;
  }
  std::string ascii(reinterpret_cast<char*>(out));
  idn2_free(out);
  return ascii;
}

std::string DohRequestUrl(const std::string& server, std::string_view host) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, server.c_str(), 0) != CURLUE_OK) return {};
  auto params = parseQuery(UrlPart(u.get(), CURLUPART_QUERY));
  // Assignment replaces a name or type already in the server's URL, while its other parameters
  // survive. For example.com, a query "ct=x&type=AAAA" becomes "ct=x&name=example.com&type=A".
  params["name"] = {Punycode(host)};
  params["type"] = {"A"};
  std::string query;
  for (const auto& [key, values] : params) {
    for (const auto& value : values) {
      if (!query.empty()) query.push_back('&');
      query += util::QueryEscape(key) + "=" + util::QueryEscape(value);
    }
  }
  // Appended by hand: libcurl would rewrite the escapes in lower case.
  if (curl_url_set(u.get(), CURLUPART_QUERY, nullptr, 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK) {
    return {};
  }
  // Read after the query and fragment are cleared, since the new query is joined on with its own
  // "?". An empty result makes GetIP report a bad server URL.
  const std::string base = UrlPart(u.get(), CURLUPART_URL);
  return base.empty() ? base : base + "?" + query;
}

util::Result<std::vector<std::string>> DecodeDohJson(std::string_view body) {
  if (util::Error err = util::CheckJsonDepth(body)) return util::Errorf("decode DoH response: {}", err.Text());
  const auto doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return util::Error::New("decode DoH response: not a JSON object");
  const auto* status = field(doc, "status");
  const auto* answer = field(doc, "answer");
  if (status != nullptr && !status->is_number_integer()) return util::Error::New("decode DoH response: bad Status");
  if (answer != nullptr && !answer->is_array()) return util::Error::New("decode DoH response: bad Answer");
  for (const auto& a : answer != nullptr ? *answer : nlohmann::json::array()) {
    if (a.is_null()) continue;
    if (!a.is_object()) return util::Error::New("decode DoH response: bad answer record");
    const auto* type = field(a, "type");
    const auto* data = field(a, "data");
    const auto* name = field(a, "name");
    const auto* ttl = field(a, "ttl");
    if ((type != nullptr && !type->is_number_integer()) || (ttl != nullptr && !ttl->is_number_integer()) ||
        (data != nullptr && !data->is_string()) || (name != nullptr && !name->is_string())) {
      return util::Error::New("decode DoH response: bad answer record");
    }
  }
  if ((status != nullptr && status->get<std::int64_t>() != 0) || answer == nullptr || answer->empty()) {
    return NoResponseError();
  }
  std::vector<std::string> out;
  for (const auto& a : *answer) {
    if (a.is_null()) continue;
    const auto* type = field(a, "type");
    const auto* data = field(a, "data");
    if (type == nullptr || type->get<std::int64_t>() != 1 || data == nullptr) continue;
    if (auto ip = IPv4Literal(data->get<std::string>()); !ip.empty()) out.push_back(ip);
  }
  if (out.empty()) return NoResponseError();
  return out;
}

DohJsonResolver::DohJsonResolver(std::string server, const UpstreamOptions& options)
    : server_(std::move(server)), ca_file_(options.ca_file) {}

util::Result<std::vector<std::string>> DohJsonResolver::GetIP(const RaceContext& ctx, std::string_view host) {
  if (!curlReady()) return util::Error::New("DoH: libcurl unavailable");
  const std::string url = DohRequestUrl(server_, host);
  if (url.empty()) return util::Errorf("DoH: bad server URL {}", server_);

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
  // Destruction runs in reverse: the header list, the multi handle, then the easy handle. libcurl
  // does not copy the list, so it has to live until the transfer is over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  if (!easy || !multi) return util::Error::New("DoH: libcurl unavailable");
  headers.reset(curl_slist_append(nullptr, "Accept: application/dns-json"));
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.Deadline() - Clock::now());
  // Less than a millisecond left is cut to 0, which libcurl would take as no time limit at all, so
  // such a call ends here.
  if (left.count() <= 0 || ctx.Expired()) return CanceledError();

  Transfer t;
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_USERAGENT, std::string(kDohUserAgent).c_str());
  // Keeps libcurl from using signals for timeouts, which does not work well with several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // The configured server may be plain http, but a redirect is followed only to https.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  if (!ca_file_.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, ca_file_.c_str());
  curl_multi_add_handle(multi.get(), e);

  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      // Gives a failure of the multi interface a code, so that it leaves through the common error
      // check below.
      result = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int queued = 0;
      // A transfer's own result is available only from this queue, not from curl_multi_perform.
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
      break;
    }
    // Checked after completion, so a reply that has just finished is still used when the race ends
    // at the same moment.
    if (ctx.Expired()) {
      curl_multi_remove_handle(multi.get(), e);
      return ctx.Cancelled().IsClosed() ? CanceledError() : TimeoutError();
    }
    curl_waitfd wake{ctx.WakeFd(), CURL_WAIT_POLLIN, 0};
    // Wakes for socket activity or the race's descriptor. Without a descriptor the count is 0, and
    // the 200 ms cap bounds how long an ended race goes unnoticed.
    curl_multi_poll(multi.get(), &wake, ctx.WakeFd() >= 0 ? 1 : 0, 200, nullptr);
  }
  curl_multi_remove_handle(multi.get(), e);

  // Has to precede the result check, where the same abort would appear as a general write error.
  if (t.too_large) return util::Error::New("DoH: response too large");
  if (result != CURLE_OK) return util::Errorf("DoH: {}", curl_easy_strerror(result));
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  // Any code but 200 is an error, even other 2xx ones; the bare number stands in when no status
  // text was kept.
  if (code != 200) return util::Errorf("DoH HTTP status: {}", t.status.empty() ? std::to_string(code) : t.status);
  return DecodeDohJson(t.body);
}

}  // namespace tunlab::net::dns
