#include <gtest/gtest.h>

#include <thread>

#include "api/api.h"
#include "api/request.h"
#include "build_settings.h"
#include "embed/resources.h"
#include "fake_process.h"

namespace tunlab::api {
namespace {

using nlohmann::json;

// Header values of a recorded request, by name as sent.
std::vector<std::string> HeaderValues(const json& req, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& h : req["headers"]) {
    if (h[0] == name) out.push_back(h[1]);
  }
  return out;
}

class ApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new testing::FakeService(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override { fake_->Reset(); }

  static ApiOptions Options() {
    ApiOptions o;
    o.endpoints = fake_->Endpoints();
    o.installation_id = "inst-1";
    o.timeout = std::chrono::seconds(10);
    o.tls.mode = config::kCaModeNoVerify;
    o.dialer = std::make_shared<config::ApiDialer>(std::make_shared<dns::SystemResolver>(), std::chrono::seconds(5));
    return o;
  }
  static std::unique_ptr<API> Make(ApiOptions o = Options()) {
    auto api = std::make_unique<API>(std::move(o));
    api->SetToken("test-token");
    return api;
  }

  static testing::FakeService* fake_;
};
testing::FakeService* ApiTest::fake_ = nullptr;

TEST_F(ApiTest, RequestHeadersAndForm) {
  auto api = Make();
  const Form form = {{"b", {"2"}}, {"a", {"1", "x y&z"}}};
  const std::vector<Header> extra = {{{"x-custom-thing", {"v1", "v2"}}}, {{"X-CUSTOM-THING", {"v3"}}}};
  auto resp = api->Request(nullptr, "POST", fake_->Endpoints()[0] + "tunnel/auth", &form, true, extra);
  ASSERT_TRUE(resp) << resp.Err().Text();
  auto unauthorised = api->Request(nullptr, "GET", fake_->Endpoints()[0] + "nodes", nullptr, false);
  ASSERT_TRUE(unauthorised);
  EXPECT_EQ(unauthorised->status, 500);

  const json reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const json& post = reqs[0];
  EXPECT_EQ(post["body"], "a=1&a=x+y%26z&b=2");
  EXPECT_EQ(HeaderValues(post, "Content-Type"), std::vector<std::string>{"application/x-www-form-urlencoded"});
  EXPECT_EQ(HeaderValues(post, "User-Agent"), std::vector<std::string>{"tunlab-service/" +
                                                                        std::string(build::kBuildVersion)});
  EXPECT_EQ(HeaderValues(post, "Authorization"), std::vector<std::string>{"Bearer test-token"});
  EXPECT_EQ(HeaderValues(post, "X-Installation-Id"), std::vector<std::string>{"inst-1"});
  EXPECT_EQ(HeaderValues(post, "X-Custom-Thing"), (std::vector<std::string>{"v1", "v2", "v3"}));

  const json& get = reqs[1];
  EXPECT_TRUE(HeaderValues(get, "Authorization").empty());
  EXPECT_TRUE(HeaderValues(get, "Content-Type").empty());
  EXPECT_EQ(get["body"], "");
}

TEST_F(ApiTest, InstallationIdIsOmittedOnlyForOptOut) {
  for (const std::string id : {"opt-out", "", "Opt-Out"}) {
    fake_->Reset();
    auto o = Options();
    o.installation_id = id;
    auto api = Make(o);
    api->SetToken("");
    ASSERT_TRUE(api->Request(nullptr, "GET", fake_->Endpoints()[0] + "nodes", nullptr, true));
    const json req = fake_->Requests()[0];
    EXPECT_TRUE(HeaderValues(req, "Authorization").empty());
    const auto values = HeaderValues(req, "X-Installation-Id");
    if (id == "opt-out") {
      EXPECT_TRUE(values.empty());
    } else {
      EXPECT_EQ(values, std::vector<std::string>{id});
    }
  }
}

TEST_F(ApiTest, DecodingByStatus) {
  auto api = Make();
  struct Case {
    json script;
    std::string error;  // empty: success
    bool has_result;
  };
  const Case cases[] = {
      {{{"status", 200}, {"json", {{"name", "a"}, {"unknown_member", 1}, {"group", {{"level", 3}, {"x", 0}}}}}},
       "", true},
      {{{"status", 201}, {"json", {{"name", "a"}}}}, "", true},
      {{{"status", 204}, {"body", ""}}, "", false},
      {{{"status", 500}, {"json", {{"code", 7}, {"msg", "nope"}}}}, "api error: 7 nope", false},
      {{{"status", 500}, {"body", "<html>oops</html>"}, {"content_type", "text/html"}}, "failed to parse error: ",
       false},
      {{{"status", 404}, {"body", "missing"}}, "unknown status code: 404", false},
      {{{"status", 200}, {"body", "{broken"}}, "failed to parse response: ", false},
      {{{"status", 200}, {"json", {{"name", 5}}}}, "failed to parse response: ", false},
  };
  for (const auto& c : cases) {
    json s = c.script;
    s["path"] = "user/info";
    fake_->Script(s);
    auto got = api->GetUserInfo();
    if (c.error.empty()) {
      ASSERT_TRUE(got) << s.dump() << ": " << got.Err().Text();
      EXPECT_EQ(got->has_value(), c.has_result) << s.dump();
      if (c.has_result) {
        EXPECT_EQ((*got)->name(), "a");
      }
    } else {
      ASSERT_FALSE(got) << s.dump();
      EXPECT_TRUE(got.Err().Text().starts_with(c.error)) << got.Err().Text();
    }
  }
  fake_->Script({{"path", "user/info"}, {"status", 500}, {"json", {{"code", 401}, {"msg", "bad key"}}}});
  auto err = api->GetUserInfo().Err();
  ASSERT_NE(err.As<ApiError>(), nullptr);
  EXPECT_EQ(err.As<ApiError>()->Code, 401);
  EXPECT_EQ(err.As<ApiError>()->Msg, "bad key");
}

TEST_F(ApiTest, ConnectionFailureMessageWrapsTheTransportError) {
  fake_->AllEndpoints("refuse");
  auto err = Make()->GetUserInfo().Err();
  const std::string text = err.Text();
  EXPECT_TRUE(text.starts_with(kConnectFailureText)) << text;
  EXPECT_NE(text.find("connect: connection refused"), std::string::npos) << text;
}

// ---- Endpoint fallback ----

TEST_F(ApiTest, AllEndpointsFailingVisitsEachOnceAndKeepsTheLast) {
  auto api = Make();
  fake_->AllEndpoints("cdn");
  auto got = api->requestWithFallback(nullptr, "GET", "nodes", nullptr, true);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.Err().Text(), "请求被 CDN 拦截 (HTTP 503)");
  EXPECT_EQ(fake_->RequestEndpoints(), (std::vector<int>{0, 1, 2, 3}));
  auto st = api->GetEndpointState();
  EXPECT_EQ(st.idx, 3);
  EXPECT_EQ(st.rotate_ctr, 3u);

  // The next request starts at endpoint 3 and ends at 2; a transport error is the last one.
  fake_->Endpoint(2, "refuse");
  got = api->requestWithFallback(nullptr, "GET", "nodes", nullptr, true);
  EXPECT_NE(got.Err().Text().find("connection refused"), std::string::npos) << got.Err().Text();
  EXPECT_EQ(api->GetEndpointState().idx, 2);

  fake_->Endpoint(0, "ok");
  got = api->requestWithFallback(nullptr, "GET", "nodes", nullptr, true);
  ASSERT_TRUE(got);
  st = api->GetEndpointState();
  EXPECT_EQ(st.idx, 0);
  EXPECT_EQ(st.succ, 1);
  EXPECT_EQ(st.fail, 0);
}

TEST_F(ApiTest, FailuresNeededToLeaveDependOnSuccesses) {
  struct Case {
    int successes;
    int failures_staying;  // failed requests answered without leaving
  };
  for (const Case c : {Case{2, 0}, Case{3, 4}, Case{49, 4}, Case{50, 8}}) {
    fake_->Reset();
    auto api = Make();
    for (int i = 0; i < c.successes; ++i) ASSERT_TRUE(api->requestWithFallback(nullptr, "GET", "nodes", nullptr, true));
    fake_->Admin("DELETE", "/admin/requests");
    fake_->Endpoint(0, "cdn");
    for (int i = 0; i < c.failures_staying; ++i) {
      auto got = api->requestWithFallback(nullptr, "GET", "nodes", nullptr, true);
      EXPECT_EQ(got.Err().Text(), "请求被 CDN 拦截 (HTTP 503)") << c.successes;
      EXPECT_EQ(api->GetEndpointState().idx, 0) << c.successes;
    }
    EXPECT_EQ(fake_->RequestEndpoints(), std::vector<int>(c.failures_staying, 0)) << c.successes;
    if (c.successes >= 50) continue;
    // The next failure leaves, and endpoint 1 answers.
    ASSERT_TRUE(api->requestWithFallback(nullptr, "GET", "nodes", nullptr, true)) << c.successes;
    auto st = api->GetEndpointState();
    EXPECT_EQ(st.idx, 1) << c.successes;
    EXPECT_EQ(st.succ, 1) << c.successes;
  }
}

TEST_F(ApiTest, ForcedEndpointNeverRotates) {
  for (int forced = 0; forced < 4; ++forced) {
    fake_->Reset();
    auto o = Options();
    o.forced_idx = forced;
    auto api = Make(o);
    fake_->Endpoint(forced, "cdn");
    // No block test while forcing: the block page is an answer like any other.
    auto got = api->GetUserInfo();
    EXPECT_EQ(got.Err().Text(), "unknown status code: 503");
    fake_->Endpoint(forced, "refuse");
    EXPECT_FALSE(api->GetUserInfo());
    EXPECT_EQ(fake_->RequestEndpoints(), std::vector<int>{forced});
    auto st = api->GetEndpointState();
    EXPECT_EQ(st.idx, 0);
    EXPECT_EQ(st.rotate_ctr, 0u);
  }
}

TEST_F(ApiTest, NewApiForcesOnlyValidEndpointNumbers) {
  ASSERT_FALSE(embed::Init());
  config::Config cfg;
  for (const auto& [value, want] : std::vector<std::pair<int, int>>{{0, -1}, {-1, -1}, {5, -1}, {1, 0}, {4, 3}}) {
    cfg.ApiForceEndpoint = value;
    EXPECT_EQ(NewAPI(cfg)->ForcedIdx(), want) << value;
  }
}

TEST_F(ApiTest, NoRedirectionAfterTwoHundredRotations) {
  auto api = Make();
  fake_->AllEndpoints("refuse");
  while (api->GetEndpointState().rotate_ctr <= 200) {
    ASSERT_FALSE(api->requestWithFallback(nullptr, "GET", "nodes", nullptr, true));
  }
  const auto before = api->GetEndpointState();
  EXPECT_EQ(before.rotate_ctr, 201u);
  fake_->AllEndpoints("ok");
  fake_->Endpoint(before.idx, "cdn");
  auto got = api->GetUserInfo();
  EXPECT_EQ(got.Err().Text(), "unknown status code: 503");
  EXPECT_EQ(fake_->RequestEndpoints(), std::vector<int>{before.idx});
  const auto after = api->GetEndpointState();
  EXPECT_EQ(after.idx, before.idx);
  EXPECT_EQ(after.rotate_ctr, before.rotate_ctr);
  EXPECT_EQ(after.succ, before.succ);
}

TEST_F(ApiTest, SuccessAfterAnotherRequestRotatedAwayCountsNothing) {
  auto api = Make();
  fake_->Endpoint(0, "stall");
  std::jthread slow([&] { EXPECT_TRUE(api->requestWithFallback(nullptr, "GET", "nodes", nullptr, true)); });
  while (fake_->Requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  fake_->Endpoint(0, "cdn");
  ASSERT_TRUE(api->requestWithFallback(nullptr, "GET", "nodes", nullptr, true));
  fake_->Release();
  slow.join();
  auto st = api->GetEndpointState();
  EXPECT_EQ(st.idx, 1);
  EXPECT_EQ(st.succ, 1);
}

TEST_F(ApiTest, CancelledContextStopsTheFallback) {
  auto api = Make();
  fake_->AllEndpoints("stall");
  util::Done done;
  std::jthread canceller([&] {
    while (fake_->Requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    done.Close();
  });
  auto got = api->requestWithFallback(&done, "GET", "nodes", nullptr, true);
  EXPECT_TRUE(got.Err().Is(ErrContextCanceled)) << got.Err().Text();
  EXPECT_EQ(fake_->RequestEndpoints(), std::vector<int>{0});
  EXPECT_EQ(api->GetEndpointState().rotate_ctr, 0u);
}

TEST_F(ApiTest, TimeLimitCoversTheWholeRequest) {
  auto o = Options();
  o.timeout = std::chrono::seconds(1);
  o.forced_idx = 0;
  auto api = Make(o);
  fake_->Endpoint(0, "stall");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(api->GetUserInfo());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace tunlab::api
