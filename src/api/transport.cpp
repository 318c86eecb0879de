// One HTTP request of the API client over libcurl: headers, form body,
// proxy, dialling, TLS policy, time limit, and connection reuse through a
// pool of easy handles (each keeps its own connections alive).
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

#include "api/api.h"
#include "build_settings.h"
#include "net/host_port.h"
#include "util/strings.h"
#include "util/url.h"
#include "util/version.h"

namespace tunlab::api {

const util::Error kErrContextCanceled = util::Error::Sentinel("context canceled");

namespace {

constexpr std::size_t kMaxIdleHandles = 8;

void globalInit() {
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

// Go-style method names in transport errors: "Get", "Post".
std::string methodWord(std::string_view method) {
  std::string w(method);
  std::transform(w.begin(), w.end(), w.begin(), ::tolower);
  if (!w.empty()) w[0] = static_cast<char>(::toupper(w[0]));
  return w;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? ::toupper(static_cast<unsigned char>(c)) : ::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

std::string EncodeForm(const Form& form) {
  std::string out;
  for (const auto& [name, values] : form) {
    for (const auto& v : values) {
      if (!out.empty()) out += '&';
      out += util::QueryEscape(name) + "=" + util::QueryEscape(v);
    }
  }
  return out;
}

bool IsBlockedResponse(const Response& resp) {
  auto it = resp.header.find("Server");
  if (it == resp.header.end() || it->second.empty()) return false;
  std::string server = it->second.front();
  std::transform(server.begin(), server.end(), server.begin(), ::tolower);
  if (server.find("cloudflare") == std::string::npos) return false;
  const int s = resp.status;
  return s == 403 || s == 429 || s == 503 || s == 504 || (s >= 520 && s <= 530);
}

std::vector<std::string> ApiEndpoints() {
  std::vector<std::string> out;
  if (const char* env = std::getenv("TUNLAB_API_ENDPOINTS"); env != nullptr && *env != '\0') {
    std::string_view rest(env);
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const std::string_view item = util::Trim(rest.substr(0, comma), " ");
      if (!item.empty()) out.emplace_back(item);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  if (out.empty()) out.assign(build::kApiEndpoints.begin(), build::kApiEndpoints.end());
  return out;
}

// ---- Easy handles ----

struct API::Handle {
  const API* api = nullptr;
  CURL* curl = nullptr;
  net::TlsVerifyReport tls_report;

  // Per request.
  const util::Done* ctx = nullptr;
  const net::ApiDialer::Target* target = nullptr;
  util::Error dial_err;
  Response* resp = nullptr;
  bool headers_done = false;
  bool body_too_large = false;
  std::string status_line;  // "404 Not Found", from the last header block
  BodySink* sink = nullptr;
  bool sink_started = false;
  util::Error sink_err;
  char errbuf[CURL_ERROR_SIZE] = {};

  const net::ApiDialer& Dialer() const { return *api->opts_.dialer; }
  const net::TlsConfig& Tls() const { return api->opts_.tls; }

  // The state one transfer's callbacks fill, fresh for each.
  void Begin(const util::Done* request_ctx, Response* into, BodySink* body_sink,
             const net::ApiDialer::Target* dial_target) {
    ctx = request_ctx;
    resp = into;
    sink = body_sink;
    target = dial_target;
    headers_done = false;
    body_too_large = false;
    status_line.clear();
    sink_started = false;
    sink_err = util::Error();
    dial_err = util::Error();
    tls_report.Take();
    errbuf[0] = '\0';
  }

  // Nothing of the ended transfer may be reached through the idle handle.
  void End() {
    ctx = nullptr;
    resp = nullptr;
    sink = nullptr;
    target = nullptr;
  }

  ~Handle() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

namespace {

using Handle = API::Handle;

std::string protoName(CURL* c) {
  long v = 0;
  curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &v);
  switch (v) {
    case CURL_HTTP_VERSION_1_0:
      return "HTTP/1.0";
    case CURL_HTTP_VERSION_2_0:
      return "HTTP/2";
    case CURL_HTTP_VERSION_3:
      return "HTTP/3";
    default:
      return "HTTP/1.1";
  }
}

// The reason phrases of the statuses a download may meet, for answers that
// carry none (HTTP/2).
std::string_view reasonPhrase(long status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 410:
      return "Gone";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// "404 Not Found": the status and the phrase the server sent, or the usual one.
std::string statusText(const Handle& h, long status) {
  const std::string code = std::to_string(status);
  if (h.status_line.starts_with(code + " ") && h.status_line.size() > code.size() + 1) return h.status_line;
  const std::string_view phrase = reasonPhrase(status);
  return phrase.empty() ? code : code + " " + std::string(phrase);
}

// Hands the status and announced length to a download's sink, once.
bool startSink(Handle& h) {
  if (h.sink_started) return !h.sink_err;
  h.sink_started = true;
  long status = 0;
  curl_easy_getinfo(h.curl, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t length = -1;
  curl_easy_getinfo(h.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  h.sink_err = h.sink->Start(static_cast<int>(status), statusText(h, status), length);
  return !h.sink_err;
}

// A download's body goes to its sink; a short count makes libcurl end the
// transfer when the sink refuses it.
size_t toSink(Handle& h, std::string_view piece) {
  if (!startSink(h)) return 0;
  h.sink_err = h.sink->Write(piece);
  return h.sink_err ? 0 : piece.size();
}

// A decoded answer larger than kMaxApiBody ends the transfer (a short count
// makes libcurl fail it), so a hostile peer cannot fill the memory.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* h = static_cast<Handle*>(user);
  if (h->sink != nullptr) return toSink(*h, std::string_view(data, size * n));
  if (h->resp->body.size() + size * n > kMaxApiBody) {
    h->body_too_large = true;
    return 0;
  }
  h->resp->body.append(data, size * n);
  return size * n;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* h = static_cast<Handle*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new header block: an interim answer or a redirect came before.
    h->resp->header.clear();
    h->headers_done = false;
    const auto space = line.find(' ');
    h->status_line = space == std::string_view::npos ? std::string() : std::string(line.substr(space + 1));
  } else if (line.empty()) {
    h->headers_done = true;
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    h->resp->header[CanonicalHeaderKey(line.substr(0, colon))].emplace_back(value);
  }
  return size * n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return util::ContextEnded(static_cast<Handle*>(user)->ctx) ? 1 : 0;
}

// Connections are made by the configuration's dialler, so its time limit,
// keep-alive and resolver feedback apply; libcurl gets a connected socket.
curl_socket_t onOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* addr) {
  auto* h = static_cast<Handle*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  // libcurl passes no context: the request's own is on the handle.
  auto fd = h->Dialer().ConnectAddr(h->ctx, &addr->addr, addr->addrlen, h->target);
  if (!fd) {
    h->dial_err = fd.Err();
    return CURL_SOCKET_BAD;
  }
  return *fd;
}

int onSockOpt(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

CURLcode onSslCtx(CURL*, void* ssl_ctx, void* user) {
  auto* h = static_cast<Handle*>(user);
  net::ConfigureSslCtx(h->Tls(), static_cast<SSL_CTX*>(ssl_ctx), &h->tls_report);
  return CURLE_OK;
}

// The host and port a connection for `url` goes to: the proxy's when one
// is used, else the URL's own.
bool dialAddress(const std::string& url, std::string& host, std::string& port) {
  auto u = util::ParseUrl(url);
  if (!u || u->PortOrDefault().empty()) return false;
  host = u->host;
  port = u->PortOrDefault();
  return true;
}

// An address as a resolve entry writes it: IPv6 in brackets.
std::string resolveAddress(const std::string& ip) { return ip.find(':') != std::string::npos ? "[" + ip + "]" : ip; }

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void append(Slist& list, const std::string& line) { list.reset(curl_slist_append(list.release(), line.c_str())); }

// The request's header lines. libcurl's own defaults that the request must
// not carry are removed by naming them without a value.
Slist buildHeaders(const Header& headers, bool has_form) {
  Slist list;
  for (const auto& [name, values] : headers) {
    for (const auto& v : values) {
      std::string line = name;
      line += v.empty() ? ";" : ": ";
      line += v;
      append(list, line);
    }
  }
  append(list, "Accept:");
  append(list, "Expect:");
  if (!has_form && !headers.contains("Content-Type")) append(list, "Content-Type:");
  return list;
}

// ---- One transfer's parts ----

// What one transfer sends and how long it may take.
struct Outgoing {
  std::string_view method;
  const std::string& url;
  const std::string& body;
  bool has_form;
  bool download;
  bool foreign;  // an address from the configuration, outside the service
  long timeout_ms;
};

// The request line, body, headers, protocol, time limits, TLS policy and the
// callbacks into the handle.
void setTransferOptions(Handle& h, const Outgoing& out, curl_slist* headers) {
  CURL* c = h.curl;
  curl_easy_setopt(c, CURLOPT_URL, out.url.c_str());
  if (out.has_form || out.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(out.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, out.body.c_str());
  }
  // libcurl copies the custom method.
  if (out.method != "GET" && out.method != "POST") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, std::string(out.method).c_str());
  }
  if (out.method == "GET" && out.has_form) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "GET");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // A download is taken as stored: its size and digest are those of the file.
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, out.download ? nullptr : "gzip");
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // An address from the configuration file may name any scheme libcurl knows.
  if (out.foreign) {
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, out.timeout_ms);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, out.timeout_ms);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, h.errbuf);

  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &h);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &h);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &h);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &h);
  curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, onSockOpt);

  // TLS: the configuration's policy on every new connection's context.
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, onSslCtx);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &h);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, h.Tls().VerifyPeer() ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, h.Tls().VerifyPeer() ? 2L : 0L);
  if (h.Tls().mode != config::kCaModeSystem) {
    curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
}

// Where a transfer's connections go; libcurl points into it until the end.
struct Route {
  std::string proxy;
  net::ApiDialer::Target target;
  Slist resolve;
};

// Proxy: chosen per request; libcurl's own reading of the environment is off.
// Dialling: the resolver's address is handed to libcurl as the name's only
// address; without one the name is left to the system.
util::Error setRoute(Handle& h, const util::Done* ctx, const std::string& url, Route& route) {
  const ApiOptions& opts = h.api->Options();
  if (opts.proxy) {
    auto p = opts.proxy(url);
    if (!p) return p.Err();
    route.proxy = *p;
  }
  curl_easy_setopt(h.curl, CURLOPT_PROXY, route.proxy.c_str());
  curl_easy_setopt(h.curl, CURLOPT_NOPROXY, "");
  if (std::string host, port; dialAddress(route.proxy.empty() ? url : route.proxy, host, port)) {
    const std::string key = net::JoinHostPort(host, port);
    route.target = opts.dialer->Resolve(ctx, key);
    append(route.resolve, route.target.ip.empty() ? "-" + key : key + ":" + resolveAddress(route.target.ip));
  }
  curl_easy_setopt(h.curl, CURLOPT_RESOLVE, route.resolve.get());
  return {};
}

// Why a transfer failed, the most telling cause first.
util::Error failureCause(Handle& h, CURLcode rc) {
  if (h.body_too_large) return util::Errorf("answer larger than {} bytes", kMaxApiBody);
  if (auto tls = h.tls_report.Take()) return tls;
  if (h.dial_err) return h.dial_err;
  return util::Error::New(h.errbuf[0] != '\0' ? h.errbuf : curl_easy_strerror(rc));
}

util::Error requestFailure(std::string_view method, const std::string& url, const util::Error& err) {
  return util::Errorf("{} \"{}\": {}", methodWord(method), url, err);
}

// A finished transfer as the caller sees it: the sink's own error, the
// answer, the answer whose body broke off, or the request's failure.
util::Result<Response> outcome(Handle& h, CURLcode rc, const util::Done* ctx, Response resp, std::string_view method,
                               const std::string& url) {
  if (h.sink_err) return h.sink_err;
  long status = 0;
  curl_easy_getinfo(h.curl, CURLINFO_RESPONSE_CODE, &status);
  if (rc == CURLE_OK) {
    resp.status = static_cast<int>(status);
    resp.proto = protoName(h.curl);
    return resp;
  }
  if (util::ContextEnded(ctx)) return kErrContextCanceled;
  util::Error cause = failureCause(h, rc);
  if (h.headers_done && status >= 200 && !(status >= 300 && status < 400)) {
    // The answer arrived; only its body did not.
    resp.status = static_cast<int>(status);
    resp.body_err = cause;
    return resp;
  }
  return requestFailure(method, url, cause);
}

}  // namespace

// ---- The handle pool ----

class API::Lease {
 public:
  explicit Lease(API& api) : api_(api), handle_(api.acquire()) {}
  ~Lease() { api_.release(std::move(handle_)); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  Handle& operator*() const { return *handle_; }

 private:
  API& api_;
  HandlePtr handle_;
};

void API::HandleDelete::operator()(Handle* h) const noexcept { delete h; }

API::~API() = default;

API::HandlePtr API::acquire() {
  {
    std::lock_guard lock(pool_mu_);
    if (!idle_.empty()) {
      HandlePtr h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  globalInit();
  HandlePtr h(new Handle());
  h->api = this;
  h->curl = curl_easy_init();
  return h;
}

// A handle the pool has no room for is closed here.
void API::release(HandlePtr h) {
  std::lock_guard lock(pool_mu_);
  if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(h));
}

util::Result<Response> API::Request(const util::Done* ctx, std::string_view method, const std::string& url,
                                    const Form* form, bool authorization, const std::vector<Header>& extra) {
  if (ctx == nullptr) ctx = &closing_;
  Lease h(*this);
  return perform(*h, ctx, method, url, form, authorization, extra);
}

util::Error API::Download(const util::Done* ctx, const std::string& url, BodySink& sink) {
  if (ctx == nullptr) ctx = &closing_;
  util::Result<Response> out = [&] {
    Lease h(*this);
    return perform(*h, ctx, "GET", url, nullptr, false, {}, &sink);
  }();
  if (!out) return out.Err();
  return out->body_err;
}

util::Result<Response> API::PostJson(const util::Done* ctx, const std::string& url, std::string_view json,
                                     std::chrono::milliseconds timeout) {
  const ForeignPost post{json, timeout};
  Lease h(*this);
  return perform(*h, ctx, "POST", url, nullptr, false, {}, nullptr, &post);
}

Header API::requestHeaders(bool authorization, bool has_form, const ForeignPost* foreign,
                           const std::vector<Header>& extra) const {
  Header headers;
  headers["User-Agent"].push_back(user_agent_);
  if (const std::string token = Token(); authorization && !token.empty()) {
    headers["Authorization"].push_back("Bearer " + token);
  }
  if (has_form) headers["Content-Type"].push_back("application/x-www-form-urlencoded");
  if (foreign != nullptr) {
    headers["Content-Type"].push_back("application/json");
  } else if (opts_.installation_id != "opt-out") {
    headers["X-Installation-Id"].push_back(opts_.installation_id);
  }
  for (const auto& set : extra) {
    for (const auto& [name, values] : set) {
      auto& into = headers[CanonicalHeaderKey(name)];
      into.insert(into.end(), values.begin(), values.end());
    }
  }
  return headers;
}

util::Result<Response> API::perform(Handle& h, const util::Done* ctx, std::string_view method, const std::string& url,
                                    const Form* form, bool authorization, const std::vector<Header>& extra,
                                    BodySink* sink, const ForeignPost* foreign) {
  // Reset keeps the handle's live connections, TLS sessions and name cache.
  curl_easy_reset(h.curl);
  const bool has_form = form != nullptr;
  const Slist header_list = buildHeaders(requestHeaders(authorization, has_form, foreign, extra), has_form);
  const std::string body = foreign != nullptr ? std::string(foreign->json)
                           : has_form         ? EncodeForm(*form)
                                              : std::string();
  const long timeout_ms = static_cast<long>(foreign != nullptr ? foreign->timeout.count()
                                                               : std::chrono::milliseconds(opts_.timeout).count());
  setTransferOptions(h, {method, url, body, has_form, sink != nullptr, foreign != nullptr, timeout_ms},
                     header_list.get());

  Route route;
  if (util::Error err = setRoute(h, ctx, url, route)) return requestFailure(method, url, err);

  Response resp;
  h.Begin(ctx, &resp, sink, &route.target);
  const CURLcode rc = curl_easy_perform(h.curl);
  if (sink != nullptr && rc == CURLE_OK) startSink(h);  // an empty body
  h.End();
  return outcome(h, rc, ctx, std::move(resp), method, url);
}

}  // namespace tunlab::api
