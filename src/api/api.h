// The tunnel service's HTTP API client: one HTTP client with the
// configuration's connection policies, the base endpoints with rotation on
// failure, and the operations the daemon uses.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "grpc_service.pb.h"
#include "net/dialer.h"
#include "net/proxy.h"
#include "net/tls.h"
#include "update/task.h"
#include "util/done.h"
#include "util/error.h"

namespace tunlab::api {

// The service's own refusal, carried in a status 500 body.
struct ApiError {
  int Code = 0;
  std::string Msg;
};
// An Error with the text "api error: <code> <msg>" that As<ApiError>() finds.
util::Error NewApiError(ApiError e);

// The error of an operation whose context ended before it finished.
extern const util::Error kErrContextCanceled;

// Field name -> values; names are sent in ascending byte order.
using Form = std::map<std::string, std::vector<std::string>>;
// Canonical header name -> values in order.
using Header = std::map<std::string, std::vector<std::string>>;

// "content-type" -> "Content-Type".
std::string CanonicalHeaderKey(std::string_view name);
// Sorted application/x-www-form-urlencoded encoding.
std::string EncodeForm(const Form& form);

struct Response {
  int status = 0;
  std::string proto;  // "HTTP/1.1", "HTTP/2"
  Header header;
  std::string body;
  // Set when the status and headers arrived but the body could not be read
  // whole (a time-out, a dropped connection).
  util::Error body_err;
};

// The receiver of a streamed download.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Once, before the first byte of the body (or at its end when it is empty):
  // the status, its text ("404 Not Found") and the announced length, -1 when
  // none was announced. An error ends the transfer.
  virtual util::Error Start(int status, const std::string& status_text, std::int64_t content_length) = 0;
  // Each piece of the body in order; an error ends the transfer.
  virtual util::Error Write(std::string_view piece) = 0;
};

// True for the CDN's block page in front of the API.
bool IsBlockedResponse(const Response& resp);

// The largest API answer taken, after decompression; a larger one fails its
// request. (Downloads are bounded by their announced size instead.)
inline constexpr std::size_t kMaxApiBody = 8 * 1024 * 1024;

// The built-in base endpoints, or the comma-separated TUNLAB_API_ENDPOINTS.
std::vector<std::string> ApiEndpoints();

struct ApiOptions {
  std::vector<std::string> endpoints;
  std::string installation_id;
  int forced_idx = -1;
  std::chrono::seconds timeout{30};  // whole request; zero means no limit
  net::ProxyFn proxy;                // null: direct
  net::TlsConfig tls;
  std::shared_ptr<net::ApiDialer> dialer;
};

struct DeleteTunnelResp {
  std::vector<std::int32_t> Deleted;
  std::vector<std::int32_t> Failed;
};

class API {
 public:
  explicit API(ApiOptions options);
  // The settings it was built with (the remote-management link shares its
  // proxy, dialler and TLS policy).
  const ApiOptions& Options() const { return opts_; }
  ~API();
  API(const API&) = delete;
  API& operator=(const API&) = delete;

  // The user's access key, sent as a bearer token; empty while logged out.
  void SetToken(std::string token);
  std::string Token() const;

  // Ends every request under way that has no context of its own, and fails
  // such requests from now on: the daemon is stopping.
  void Close() { closing_.Close(); }

  // One request to an absolute URL, without fallback. `ctx` may be null (a
  // context that ends only with Close). The response's body is read whole.
  util::Result<Response> Request(const util::Done* ctx, std::string_view method, const std::string& url,
                                 const Form* form, bool authorization, const std::vector<Header>& extra = {});

  // A GET of an absolute URL whose body goes to `sink` as it arrives, without
  // the access key and without asking for compression. Returns the sink's
  // own error unchanged, or the transport's.
  util::Error Download(const util::Done* ctx, const std::string& url, BodySink& sink);

  // A JSON POST to an absolute http(s) URL outside the service (event hooks):
  // the same proxy, dialler and TLS policy, but neither the access key nor
  // the installation id, and `timeout` for the whole request.
  util::Result<Response> PostJson(const util::Done* ctx, const std::string& url, std::string_view json,
                                  std::chrono::milliseconds timeout);

  // The same against the base endpoints, rotating on failure.
  util::Result<Response> RequestWithFallback(const util::Done* ctx, std::string_view method, std::string_view path,
                                             const Form* form, bool authorization,
                                             const std::vector<Header>& extra = {});

  // ---- Operations ----
  util::Result<std::optional<User>> GetUserInfo();
  util::Error GetNotifications(google::protobuf::RepeatedPtrField<Notification>& list);
  util::Error GetNodes(google::protobuf::Map<std::int32_t, Node>& nodes);
  util::Result<std::vector<Tunnel>> GetTunnels();
  util::Result<std::optional<Tunnel>> CreateTunnel(const Tunnel& t);
  util::Error MigrateTunnel(const Tunnel& t);
  util::Result<std::optional<Tunnel>> EditTunnel(const Tunnel& t);
  util::Error AuthTunnel(std::int32_t id, const std::string& ip);
  util::Result<DeleteTunnelResp> DeleteTunnel(std::int32_t id);
  util::Result<std::string> GetTunnelConfig(std::int32_t id, const std::string& frpc_version, std::int64_t topt);
  // The update tasks offered for the components (name -> version) on a
  // channel; the answer's signature is checked before anything is used.
  // `ctx` (may be null) cuts the request short when the daemon stops.
  util::Result<std::vector<update::UpdateTask>> CheckUpdate(const std::map<std::string, std::string>& components,
                                                            const std::string& channel,
                                                            const util::Done* ctx = nullptr);

  // A snapshot of the endpoint state, for diagnostics and tests.
  struct EndpointState {
    int idx = 0;
    int succ = 0;
    int fail = 0;
    std::uint64_t rotate_ctr = 0;
  };
  EndpointState GetEndpointState() const;
  std::size_t EndpointCount() const { return opts_.endpoints.size(); }
  int ForcedIdx() const { return opts_.forced_idx; }

  // One pooled HTTP handle with its live connections (internal).
  struct Handle;

 private:
  struct ForeignPost {
    std::string_view json;
    std::chrono::milliseconds timeout;
  };
  struct HandleDelete {
    void operator()(Handle* h) const noexcept;
  };
  using HandlePtr = std::unique_ptr<Handle, HandleDelete>;
  // A handle taken from the pool for one request, given back when it ends.
  class Lease;
  HandlePtr acquire();
  void release(HandlePtr h);
  Header requestHeaders(bool authorization, bool has_form, const ForeignPost* foreign,
                        const std::vector<Header>& extra) const;
  util::Result<Response> perform(Handle& h, const util::Done* ctx, std::string_view method, const std::string& url,
                                 const Form* form, bool authorization, const std::vector<Header>& extra,
                                 BodySink* sink = nullptr, const ForeignPost* foreign = nullptr);
  // One attempt; `blocked` tells a CDN block page (its body already dropped).
  util::Result<Response> attempt(const util::Done* ctx, int idx, std::string_view method, std::string_view path,
                                 const Form* form, bool authorization, const std::vector<Header>& extra);
  util::Result<Response> rotate(const util::Done* ctx, std::string_view method, std::string_view path, const Form* form,
                                bool authorization, const std::vector<Header>& extra, util::Error last);

  const ApiOptions opts_;
  const std::string user_agent_;

  mutable std::mutex token_mu_;
  std::string token_;

  std::mutex fallbackMu;
  mutable std::mutex endpointMu;
  int endpointIdx = 0;
  int endpointSucc = 0;
  int endpointFail = 0;
  std::uint64_t rotateCtr = 0;

  std::mutex pool_mu_;
  std::vector<HandlePtr> idle_;

  util::Done closing_;  // the context of requests that bring none
};

// An API built from the configuration: its policies, installation id, time
// limit and forced endpoint (api_force_endpoint 1..N pins endpoint N-1).
std::shared_ptr<API> NewAPI(const config::Config& cfg);

}  // namespace tunlab::api
