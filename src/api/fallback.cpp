// The API object: construction from the configuration, the access key, and
// the choice among the base endpoints with rotation on failure.
#include <shared_mutex>

#include "api/api.h"
#include "metrics/counters.h"
#include "util/version.h"

namespace tunlab::api {

namespace {

enum class Verdict { kSuccess, kFailure, kContextEnded };

// Whether an attempt succeeded: a response that is not a block page, whatever
// its status. A failure leaves its error in `err`.
Verdict judge(const util::Result<Response>& out, const util::Done* ctx, util::Error& err) {
  if (out && !IsBlockedResponse(*out)) return Verdict::kSuccess;
  if (out) {
    err = util::Errorf("请求被 CDN 拦截 (HTTP {})", out->status);
    return Verdict::kFailure;
  }
  err = out.Err();
  return util::ContextEnded(ctx) ? Verdict::kContextEnded : Verdict::kFailure;
}

}  // namespace

util::Error NewApiError(ApiError e) {
  std::string text = fmt::format("api error: {} {}", e.Code, e.Msg);
  return util::Error::WithPayload(std::move(text), std::move(e));
}

namespace {

// Options without a dialler get the default one (system resolution, the
// default connect limit) instead of failing on the first request.
ApiOptions withDefaultDialer(ApiOptions o) {
  if (!o.dialer) {
    const config::Config defaults;
    o.dialer = net::GetApiDialContextFn(defaults);
  }
  return o;
}

}  // namespace

API::API(ApiOptions options)
    : opts_(withDefaultDialer(std::move(options))),
      user_agent_("tunlab-service/" + std::string(util::BuildVersion())) {}

void API::SetToken(std::string token) {
  std::lock_guard lock(token_mu_);
  token_ = std::move(token);
}

std::string API::Token() const {
  std::lock_guard lock(token_mu_);
  return token_;
}

API::EndpointState API::GetEndpointState() const {
  std::lock_guard lock(endpointMu);
  return {endpointIdx, endpointSucc, endpointFail, rotateCtr};
}

util::Result<Response> API::attempt(const util::Done* ctx, int idx, std::string_view method, std::string_view path,
                                    const Form* form, bool authorization, const std::vector<Header>& extra) {
  const auto began = std::chrono::steady_clock::now();
  util::Result<Response> out = Request(ctx, method, opts_.endpoints[static_cast<std::size_t>(idx)] + std::string(path),
                                       form, authorization, extra);
  metrics::CountApiRequest(static_cast<std::size_t>(idx),
                           !out                      ? metrics::ApiResult::kError
                           : IsBlockedResponse(*out) ? metrics::ApiResult::kBlocked
                                                     : metrics::ApiResult::kOk,
                           std::chrono::steady_clock::now() - began);
  return out;
}

util::Result<Response> API::RequestWithFallback(const util::Done* ctx, std::string_view method, std::string_view path,
                                                const Form* form, bool authorization,
                                                const std::vector<Header>& extra) {
  if (ctx == nullptr) ctx = &closing_;
  if (opts_.forced_idx >= 0) return attempt(ctx, opts_.forced_idx, method, path, form, authorization, extra);

  int idx;
  std::uint64_t ctr;
  {
    std::lock_guard lock(endpointMu);
    idx = endpointIdx;
    ctr = rotateCtr;
  }
  auto out = attempt(ctx, idx, method, path, form, authorization, extra);
  // Past the rotation limit the endpoint never changes again; a flapping
  // network must not keep the client cycling for the life of the process.
  if (ctr > 200) return out;

  util::Error err;
  switch (judge(out, ctx, err)) {
    case Verdict::kSuccess: {
      std::lock_guard lock(endpointMu);
      if (endpointIdx == idx) {
        endpointFail = 0;
        ++endpointSucc;
      }
      return out;
    }
    case Verdict::kContextEnded:
      return out;
    case Verdict::kFailure:
      break;
  }

  std::lock_guard fallback(fallbackMu);
  {
    std::unique_lock lock(endpointMu);
    if (rotateCtr != ctr) {
      // Another request rotated while this one waited: one try on the new endpoint.
      const int now = endpointIdx;
      lock.unlock();
      return attempt(ctx, now, method, path, form, authorization, extra);
    }
    ++endpointFail;
    const bool leave = endpointSucc < 3 || (endpointFail >= 5 && endpointSucc < 50);
    if (!leave) return err;
  }
  return rotate(ctx, method, path, form, authorization, extra, std::move(err));
}

// Called with fallbackMu held: tries each other endpoint once, in order.
util::Result<Response> API::rotate(const util::Done* ctx, std::string_view method, std::string_view path,
                                   const Form* form, bool authorization, const std::vector<Header>& extra,
                                   util::Error last) {
  const int n = static_cast<int>(opts_.endpoints.size());
  for (int i = 0; i < n - 1; ++i) {
    int idx;
    {
      std::lock_guard lock(endpointMu);
      endpointIdx = (endpointIdx + 1) % n;
      endpointSucc = 0;
      endpointFail = 0;
      ++rotateCtr;
      idx = endpointIdx;
    }
    metrics::CountApiFallback();
    auto out = attempt(ctx, idx, method, path, form, authorization, extra);
    const Verdict v = judge(out, ctx, last);
    if (v == Verdict::kContextEnded) return out;
    if (v == Verdict::kSuccess) {
      std::lock_guard lock(endpointMu);
      endpointFail = 0;
      endpointSucc = 1;
      return out;
    }
  }
  return last;
}

std::shared_ptr<API> NewAPI(const config::Config& cfg) {
  ApiOptions o;
  o.endpoints = ApiEndpoints();
  std::int64_t force = 0;
  {
    std::shared_lock lock(cfg.Mutex());
    o.installation_id = cfg.InstallationId;
    o.timeout = config::SettingSeconds(cfg.ApiTimeout);
    force = cfg.ApiForceEndpoint;
  }
  o.forced_idx = force >= 1 && force <= static_cast<std::int64_t>(o.endpoints.size()) ? static_cast<int>(force - 1)
                                                                                      : -1;
  o.proxy = net::GetApiProxyFn(cfg);
  o.tls = net::GetApiTlsConfig(cfg);
  o.dialer = net::GetApiDialContextFn(cfg);
  return std::make_shared<API>(std::move(o));
}

}  // namespace tunlab::api
