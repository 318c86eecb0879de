// The update check: a signed answer bound to a fresh nonce and to the
// parameters of the request, verified before any of it is used.
#include <sstream>

#include "api/api.h"
#include "embed/signature.h"
#include "util/crypto.h"
#include "util/helpers.h"
#include "util/version.h"

namespace tunlab::api {

namespace {

// Asks the service for update tasks and accepts the answer only when its signature matches this
// very request. CheckUpdate sends the parameters as a form and a random nonce as a header, then
// rebuilds the signed text from those same values and the raw body. Verification comes before
// DecodeTasks, so unverified bytes never reach the task decoder.
constexpr std::string_view kNonceHeader = "X-OrvexFrp-Update-Nonce";
constexpr std::string_view kSignHeader = "X-OrvexFrp-Update-Sign";

std::string componentsText(const std::map<std::string, std::string>& components) {
  std::string out;
  for (const auto& [name, version] : components) {
    if (!out.empty()) out += ',';
    out.append(name).append("=").append(version);
  }
  return out;
}

// The header's signature; empty when it is missing, empty or not base64.
util::Bytes signatureOf(const Response& resp) {
  // The transport stores header names in canonical case, here "X-Orvexfrp-Update-Sign", so looking
  // up the constant as written would miss.
  const auto it = resp.header.find(CanonicalHeaderKey(kSignHeader));
  if (it == resp.header.end() || it->second.empty()) return {};
  auto sig = util::Base64Decode(it->second.front());
  return sig ? std::move(*sig) : util::Bytes();
}

}  // namespace

util::Result<std::vector<update::UpdateTask>> API::CheckUpdate(const std::map<std::string, std::string>& components,
                                                               const std::string& channel, const util::Done* ctx) {
  Form form;
  form["components"] = {componentsText(components)};
  form["os"] = {std::string(util::BuildOs())};
  form["arch"] = {std::string(util::BuildArch())};
  form["channel"] = {channel};
  form["os_ver"] = {util::OsVersion()};

  auto random = util::TryRandomBytes(32);
  if (!random) return util::Errorf("无法生成更新请求 nonce: {}", random.Err());
  const std::string nonce = util::HexEncode(*random);

  auto resp = RequestWithFallback(ctx, "POST", "system/update", &form, true, {{{std::string(kNonceHeader), {nonce}}}});
  if (!resp) return util::Errorf("更新请求失败: {}", resp.Err());
  if (resp->status != 200 && resp->status != 201) return util::Errorf("更新请求失败: HTTP {}", resp->status);
  if (resp->body_err) return resp->body_err;

  const util::Bytes sig = signatureOf(*resp);
  if (sig.empty()) return util::Error::New("返回的更新数据签名无效");
  std::istringstream signed_message(nonce + "\n" + form["components"][0] + "%" + form["os"][0] + "%" + form["arch"][0] +
                                    "%" + form["channel"][0] + "\n" + resp->body);
  if (auto err = embed::VerifySha256Rsa(embed::UpdateTaskSignKey(), signed_message, sig)) {
    return util::Errorf("更新任务签名校验失败: {}", err);
  }

  auto decoded = update::DecodeTasks(resp->body);
  if (!decoded) return decoded.Err();
  if (!decoded->has_value()) return util::Error::New("更新响应必须为任务数组");
  std::vector<update::UpdateTask> tasks;
  for (auto& t : **decoded) {
    if (!t) return util::Error::New("更新任务为空");
    tasks.push_back(std::move(*t));
  }
  return tasks;
}

}  // namespace tunlab::api
