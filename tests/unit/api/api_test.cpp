#include <gtest/gtest.h>

#include <thread>

#include "api/api.h"
#include "api/request.h"
#include "build_settings.h"
#include "embed/resources.h"
#include "testing/eventually.h"
#include "testing/fake_service.h"
#include "testing/ports.h"
#include "update/task.h"
#include "util/version.h"

namespace tunlab::api {
namespace {

using nlohmann::json;

// Header values of a recorded request, by name as sent.
std::vector<std::string> headerValues(const json& req, const std::string& name) {
  // Names are compared with exact case, so callers also pin the spelling the service recorded.
  // Repeated headers stay separate entries, in the order they were recorded.
  std::vector<std::string> out;
  for (const auto& h : req["headers"]) {
    if (h[0] == name) out.push_back(h[1]);
  }
  return out;
}

// Gives each test a freshly reset service, plus helpers for a client with known settings. Tests
// that change a setting take options(), edit it and pass it to make().
class ApiTest : public ::testing::Test {
 protected:
  // Starts the Python process once for the suite. The constructor blocks until the process prints
  // its JSON line, so the endpoint and control addresses are known before the first test runs.
  static void SetUpTestSuite() { fake_ = new testing::FakeService(); }
  // Deleting the service sends its process SIGTERM and waits for it, so no child outlives the
  // suite.
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  // Tests index recorded requests from 0 and assume endpoints that answer normally. Modes, scripts
  // or records left by an earlier test would break both assumptions.
  void SetUp() override { fake_->Reset(); }

  // Reads fake_, so it may be called once the suite setup has run and not from a static
  // initializer. The connect limit of 5 s lies inside the 10 s limit for the request.
  static ApiOptions options() {
    ApiOptions o;
    o.endpoints = fake_->Endpoints();
    o.installation_id = "inst-1";
    o.timeout = std::chrono::seconds(10);
    o.tls.mode = config::kCaModeNoVerify;
    o.dialer = std::make_shared<net::ApiDialer>(std::make_shared<net::dns::SystemResolver>(), std::chrono::seconds(5));
    return o;
  }
  // The default argument is evaluated at each call, so two clients made this way share neither
  // options nor dialer. Tests that want no token overwrite it with an empty one.
  static std::unique_ptr<API> make(ApiOptions o = options()) {
    auto api = std::make_unique<API>(std::move(o));
    api->SetToken("test-token");
    return api;
  }

  // Static because GoogleTest builds a new fixture object for each test, while the process has to
  // last for the whole suite.
  static testing::FakeService* fake_;
};
testing::FakeService* ApiTest::fake_ = nullptr;

TEST_F(ApiTest, RequestHeadersAndForm) {
  auto api = make();
  // The keys are given out of order, and one value holds a space and an ampersand. The expected
  // body is sorted by key, keeps the order of values within a key, and encodes "x y&z" as
  // "x+y%26z".
  const Form form = {{"b", {"2"}}, {"a", {"1", "x y&z"}}};
  // Two names that differ only in case, one of them with two values. They must arrive as three
  // headers under one spelling, in the order v1, v2, v3.
  const std::vector<Header> extra = {{{"x-custom-thing", {"v1", "v2"}}}, {{"X-CUSTOM-THING", {"v3"}}}};
  auto resp = api->Request(nullptr, "POST", fake_->Endpoints()[0] + "tunnel/auth", &form, true, extra);
  ASSERT_TRUE(resp) << resp.Err().Text();
  // Without a form and with the authorisation flag off, neither Content-Type nor Authorization may
  // be sent. The 500 still counts as a successful Request: at this level a status is data, and
  // judging it is left to the calls built on top.
  auto unauthorised = api->Request(nullptr, "GET", fake_->Endpoints()[0] + "nodes", nullptr, false);
  ASSERT_TRUE(unauthorised);
  EXPECT_EQ(unauthorised->status, 500);

  const json reqs = fake_->Requests();
  // An assertion that stops the test, because the indexing below needs both records.
  ASSERT_EQ(reqs.size(), 2u);
  const json& post = reqs[0];
  EXPECT_EQ(post["body"], "a=1&a=x+y%26z&b=2");
  EXPECT_EQ(headerValues(post, "Content-Type"), std::vector<std::string>{"application/x-www-form-urlencoded"});
  EXPECT_EQ(headerValues(post, "User-Agent"),
            std::vector<std::string>{"tunlab-service/" + std::string(build::kBuildVersion)});
  EXPECT_EQ(headerValues(post, "Authorization"), std::vector<std::string>{"Bearer test-token"});
  EXPECT_EQ(headerValues(post, "X-Installation-Id"), std::vector<std::string>{"inst-1"});
  EXPECT_EQ(headerValues(post, "X-Custom-Thing"), (std::vector<std::string>{"v1", "v2", "v3"}));

  const json& get = reqs[1];
  EXPECT_TRUE(headerValues(get, "Authorization").empty());
  EXPECT_TRUE(headerValues(get, "Content-Type").empty());
  EXPECT_EQ(get["body"], "");
}

TEST_F(ApiTest, InstallationIdIsOmittedOnlyForOptOut) {
  // The opt-out value is matched exactly. "Opt-Out" is sent like any other id, and an empty id
  // still produces a header with an empty value.
  for (const std::string id : {"opt-out", "", "Opt-Out"}) {
    fake_->Reset();
    auto o = options();
    o.installation_id = id;
    auto api = make(o);
    // With an empty token the Authorization header is left out, although the request below asks
    // for authorisation.
    api->SetToken("");
    ASSERT_TRUE(api->Request(nullptr, "GET", fake_->Endpoints()[0] + "nodes", nullptr, true));
    const json req = fake_->Requests()[0];
    EXPECT_TRUE(headerValues(req, "Authorization").empty());
    const auto values = headerValues(req, "X-Installation-Id");
    if (id == "opt-out") {
      EXPECT_TRUE(values.empty());
    } else {
      EXPECT_EQ(values, std::vector<std::string>{id});
    }
  }
}

// Success has two layers: the call may succeed and still hold no user. A 200 or 201 with an object
// gives a user, a 204 or a JSON null gives none. A 500 is read as a code and message, and other
// statuses fail by number.
TEST_F(ApiTest, DecodingByStatus) {
  auto api = make();
  struct Case {
    json script;
    std::string error;  // empty: success
    // Whether the optional inside a successful result is filled.
    bool has_result;
  };
  const Case cases[] = {
      {{{"status", 200}, {"json", {{"name", "a"}, {"unknown_member", 1}, {"group", {{"level", 3}, {"x", 0}}}}}},
       "",
       true},
      {{{"status", 201}, {"json", {{"name", "a"}}}}, "", true},
      {{{"status", 204}, {"body", ""}}, "", false},
      // An answer of null is no user either, not a user with every field empty.
      {{{"status", 200}, {"body", "null"}}, "", false},
      {{{"status", 200}, {"body", " null\n"}}, "", false},
      {{{"status", 200}, {"json", json::object()}}, "", true},
      {{{"status", 500}, {"json", {{"code", 7}, {"msg", "nope"}}}}, "api error: 7 nope", false},
      {{{"status", 500}, {"body", "<html>oops</html>"}, {"content_type", "text/html"}},
       "failed to parse error: ",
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
      // An empty object is a user whose fields are all unset, so it counts as a result but has no
      // name to compare.
      if (c.has_result && s.contains("json") && !s["json"].empty()) {
        EXPECT_EQ((*got)->name(), "a");
      }
    } else {
      ASSERT_FALSE(got) << s.dump();
      // Some errors go on with the parser's own wording, so the fixed beginning alone is compared.
      EXPECT_TRUE(got.Err().Text().starts_with(c.error)) << got.Err().Text();
    }
  }
  // The code comes from the JSON body and not from the HTTP status: here the status is 500 and
  // Code is 401. Callers can reach it as a typed error without parsing the text.
  fake_->Script({{"path", "user/info"}, {"status", 500}, {"json", {{"code", 401}, {"msg", "bad key"}}}});
  auto err = api->GetUserInfo().Err();
  ASSERT_NE(err.As<ApiError>(), nullptr);
  EXPECT_EQ(err.As<ApiError>()->Code, 401);
  EXPECT_EQ(err.As<ApiError>()->Msg, "bad key");
}

TEST_F(ApiTest, AnswersAreBoundedInSize) {
  auto api = make();
  // Just under the bound: taken; just over: refused without keeping it.
  fake_->Script({{"path", "user/info"}, {"status", 200}, {"body", R"({"name": "a"})"}, {"pad", kMaxApiBody - 64}});
  auto fits = api->GetUserInfo();
  ASSERT_TRUE(fits) << fits.Err().Text();
  // The JSON text itself takes 13 bytes, so the earlier pad of 64 below the bound leaves room for
  // it, while a pad as large as the bound does not.
  fake_->Script({{"path", "user/info"}, {"status", 200}, {"body", R"({"name": "a"})"}, {"pad", kMaxApiBody}});
  auto big = api->GetUserInfo();
  ASSERT_FALSE(big);
  // The wording tells a refusal for size from a parse failure, which would also make the call
  // fail.
  EXPECT_NE(big.Err().Text().find("answer larger than"), std::string::npos) << big.Err().Text();
}

TEST_F(ApiTest, ConnectionFailureMessageWrapsTheTransportError) {
  // All four must refuse. With one left working, the fallback would move on to it and the call
  // would succeed.
  fake_->AllEndpoints("refuse");
  auto err = make()->GetUserInfo().Err();
  const std::string& text = err.Text();
  EXPECT_TRUE(text.starts_with(kConnectFailureText)) << text;
  EXPECT_NE(text.find("connect: connection refused"), std::string::npos) << text;
}

// A request whose connect gets no answer ends with its context, not with the
// time limit: libcurl's socket callback dials with the request's context.
TEST_F(ApiTest, StalledConnectEndsWithTheContext) {
  testing::StalledPort stalled;
  ApiOptions o = options();
  // Both this limit and the dialer's are set to 20 s, far beyond the 3 s allowed below, so an
  // early end can come from the context alone.
  o.timeout = std::chrono::seconds(20);
  o.dialer = std::make_shared<net::ApiDialer>(std::make_shared<net::dns::SystemResolver>(), std::chrono::seconds(20));
  auto api = make(std::move(o));
  // Declared before the thread that closes it. Locals are destroyed in reverse order and a jthread
  // joins on destruction, so the thread is finished before the context goes away.
  util::Done ctx;
  std::jthread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // lets the connect get under way
    ctx.Close();
  });
  const auto began = std::chrono::steady_clock::now();
  auto resp =
      api->Request(&ctx, "GET", "http://127.0.0.1:" + std::to_string(stalled.Port()) + "/v4/user/info", nullptr, false);
  // The context closes after about 300 ms; 3 s leaves room for a slow machine and still excludes
  // the 20 s limits.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.Err().Is(kErrContextCanceled)) << resp.Err().Text();
}

// ---- Endpoint fallback ----

TEST_F(ApiTest, AllEndpointsFailingVisitsEachOnceAndKeepsTheLast) {
  auto api = make();
  fake_->AllEndpoints("cdn");
  // A client without successes leaves an endpoint at its first failure, so this one call goes
  // through 0, 1, 2 and 3. It stops there instead of wrapping round to 0.
  auto got = api->RequestWithFallback(nullptr, "GET", "nodes", nullptr, true);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.Err().Text(), "请求被 CDN 拦截 (HTTP 503)");
  EXPECT_EQ(fake_->RequestEndpoints(), (std::vector<int>{0, 1, 2, 3}));
  auto st = api->GetEndpointState();
  EXPECT_EQ(st.idx, 3);
  // Four endpoints tried means three moves: the last failure does not rotate, which is why idx
  // stays at 3.
  EXPECT_EQ(st.rotate_ctr, 3u);

  // The next request starts at endpoint 3 and ends at 2; a transport error is the last one.
  fake_->Endpoint(2, "refuse");
  got = api->RequestWithFallback(nullptr, "GET", "nodes", nullptr, true);
  EXPECT_NE(got.Err().Text().find("connection refused"), std::string::npos) << got.Err().Text();
  EXPECT_EQ(api->GetEndpointState().idx, 2);

  fake_->Endpoint(0, "ok");
  // Starting from 2, which refuses, the call meets the block page at 3 and gets its answer at 0.
  // Moving clears the counters, so endpoint 0 shows one success and no failures.
  got = api->RequestWithFallback(nullptr, "GET", "nodes", nullptr, true);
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
  // The pairs sit on both sides of each threshold. After 2 successes the first failure leaves;
  // after 3 or 49, four failures stay and the fifth leaves; after 50, at least eight stay.
  for (const Case c : {Case{2, 0}, Case{3, 4}, Case{49, 4}, Case{50, 8}}) {
    fake_->Reset();
    auto api = make();
    for (int i = 0; i < c.successes; ++i) ASSERT_TRUE(api->RequestWithFallback(nullptr, "GET", "nodes", nullptr, true));
    // Drops the records of the successful requests, so that the endpoint list below holds the
    // failing ones alone.
    fake_->Admin("DELETE", "/admin/requests");
    fake_->Endpoint(0, "cdn");
    for (int i = 0; i < c.failures_staying; ++i) {
      auto got = api->RequestWithFallback(nullptr, "GET", "nodes", nullptr, true);
      EXPECT_EQ(got.Err().Text(), "请求被 CDN 拦截 (HTTP 503)") << c.successes;
      EXPECT_EQ(api->GetEndpointState().idx, 0) << c.successes;
    }
    // The parentheses matter: this is a list of failures_staying zeros, where braces would make a
    // list of two numbers. It shows that a failure that stays costs one request and tries no other
    // endpoint.
    EXPECT_EQ(fake_->RequestEndpoints(), std::vector<int>(c.failures_staying, 0)) << c.successes;
    // For 50 successes the test ends with the eight failures that stay and makes no claim about
    // the ninth.
    if (c.successes >= 50) continue;
    // The next failure leaves, and endpoint 1 answers.
    ASSERT_TRUE(api->RequestWithFallback(nullptr, "GET", "nodes", nullptr, true)) << c.successes;
    auto st = api->GetEndpointState();
    EXPECT_EQ(st.idx, 1) << c.successes;
    EXPECT_EQ(st.succ, 1) << c.successes;
  }
}

TEST_F(ApiTest, ForcedEndpointNeverRotates) {
  for (int forced = 0; forced < 4; ++forced) {
    fake_->Reset();
    auto o = options();
    // Zero-based, unlike the number in the configuration.
    o.forced_idx = forced;
    auto api = make(o);
    fake_->Endpoint(forced, "cdn");
    // No block test while forcing: the block page is an answer like any other.
    auto got = api->GetUserInfo();
    EXPECT_EQ(got.Err().Text(), "unknown status code: 503");
    fake_->Endpoint(forced, "refuse");
    EXPECT_FALSE(api->GetUserInfo());
    // A refused connection leaves no record, so the single entry is the block page request. A
    // second one would mean the client had tried elsewhere.
    EXPECT_EQ(fake_->RequestEndpoints(), std::vector<int>{forced});
    auto st = api->GetEndpointState();
    // Forcing goes round the rotation state instead of setting it: idx stays 0 even when endpoint
    // 3 is the one in use.
    EXPECT_EQ(st.idx, 0);
    EXPECT_EQ(st.rotate_ctr, 0u);
  }
}

TEST_F(ApiTest, NewApiForcesOnlyValidEndpointNumbers) {
  // A false result is the success case here, as with the calls in these tests that return nothing
  // but an error.
  ASSERT_FALSE(embed::Init());
  config::Config cfg;
  // The configured number counts from 1 and the index from 0, so 1 gives 0 and 4 gives 3. Zero,
  // negative and too large numbers give -1, meaning that nothing is forced.
  for (const auto& [value, want] : std::vector<std::pair<int, int>>{{0, -1}, {-1, -1}, {5, -1}, {1, 0}, {4, 3}}) {
    cfg.ApiForceEndpoint = value;
    EXPECT_EQ(NewAPI(cfg)->ForcedIdx(), want) << value;
  }
}

TEST_F(ApiTest, NewApiBoundsItsTimeLimits) {
  ASSERT_FALSE(embed::Init());
  config::Config cfg;
  // Values are clamped to 0 through 86400 seconds, one day. INT64_MAX is included because that
  // many seconds would overflow a 64-bit count of a finer unit, so the clamp has to come before
  // any such conversion.
  for (const auto& [value, want] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {-5, 0}, {0, 0}, {30, 30}, {86400, 86400}, {86401, 86400}, {INT64_MAX, 86400}}) {
    cfg.ApiTimeout = value;
    const auto api = NewAPI(cfg);
    EXPECT_EQ(api->Options().timeout.count(), want) << value;
    // The dialer gets the same clamped value, so a connect limit cannot exceed the limit for the
    // request.
    EXPECT_EQ(api->Options().dialer->ConnectTimeout(), std::chrono::seconds(want)) << value;
  }
}

TEST_F(ApiTest, NoRedirectionAfterTwoHundredRotations) {
  auto api = make();
  fake_->AllEndpoints("refuse");
  // A call that fails everywhere moves three times, so 66 calls reach 198 and the 67th ends at
  // 201. The move made at 200 is still allowed, which puts the cutoff above 200.
  while (api->GetEndpointState().rotate_ctr <= 200) {
    ASSERT_FALSE(api->RequestWithFallback(nullptr, "GET", "nodes", nullptr, true));
  }
  const auto before = api->GetEndpointState();
  EXPECT_EQ(before.rotate_ctr, 201u);
  fake_->AllEndpoints("ok");
  // The other endpoints now work, so a client that still rotated would succeed here and show the
  // difference.
  fake_->Endpoint(before.idx, "cdn");
  auto got = api->GetUserInfo();
  // Past the cutoff a block page is no longer recognised as one. The 503 goes through ordinary
  // status handling, and no counter changes.
  EXPECT_EQ(got.Err().Text(), "unknown status code: 503");
  EXPECT_EQ(fake_->RequestEndpoints(), std::vector<int>{before.idx});
  const auto after = api->GetEndpointState();
  EXPECT_EQ(after.idx, before.idx);
  EXPECT_EQ(after.rotate_ctr, before.rotate_ctr);
  EXPECT_EQ(after.succ, before.succ);
}

TEST_F(ApiTest, SuccessAfterAnotherRequestRotatedAwayCountsNothing) {
  auto api = make();
  fake_->Endpoint(0, "stall");
  std::jthread slow([&] { EXPECT_TRUE(api->RequestWithFallback(nullptr, "GET", "nodes", nullptr, true)); });
  // Waits until endpoint 0 holds the request. Changing the mode earlier could give the slow
  // request the block page instead of a stall.
  ASSERT_TRUE(testing::Eventually([&] { return !fake_->Requests().empty(); }));
  fake_->Endpoint(0, "cdn");
  // Meets the block page at 0, leaves at once because no success has been counted yet, and is
  // answered by 1. That gives idx 1 and succ 1 before the slow request is let go.
  ASSERT_TRUE(api->RequestWithFallback(nullptr, "GET", "nodes", nullptr, true));
  fake_->Release();
  slow.join();
  auto st = api->GetEndpointState();
  EXPECT_EQ(st.idx, 1);
  // The late answer came from endpoint 0, which is no longer current. If it were counted, endpoint
  // 1 would show 2 successes and be harder to leave than its own record justifies.
  EXPECT_EQ(st.succ, 1);
}

TEST_F(ApiTest, RequestFailingWhileAnotherRotatesRetriesOnceOnTheNewEndpoint) {
  auto api = make();
  fake_->Endpoint(0, "stall");
  std::vector<std::jthread> requests;
  requests.reserve(2);
  for (int i = 0; i < 2; ++i) {
    requests.emplace_back([&] { EXPECT_TRUE(api->RequestWithFallback(nullptr, "GET", "nodes", nullptr, true)); });
  }
  // Both requests must be held at endpoint 0 before it fails. One that started late would begin at
  // endpoint 1, and the record would no longer be 0, 0, 1, 1.
  ASSERT_TRUE(testing::Eventually([&] { return fake_->Requests().size() >= 2; }));
  // Both fail at once; one rotates, the other only follows it.
  fake_->Endpoint(0, "refuse");
  // Destroying the threads joins them, so the record and the state read below are final.
  requests.clear();
  EXPECT_EQ(fake_->RequestEndpoints(), (std::vector<int>{0, 0, 1, 1}));
  const auto st = api->GetEndpointState();
  EXPECT_EQ(st.idx, 1);
  // One move for two failures: the second request finds that the index has already changed and
  // retries there. Rotating again would skip endpoint 1, which is working.
  EXPECT_EQ(st.rotate_ctr, 1u);
}

TEST_F(ApiTest, CancelledContextStopsTheFallback) {
  auto api = make();
  fake_->AllEndpoints("stall");
  util::Done done;
  std::jthread canceller([&] {
    // Cancels once a request is in flight, so that the cancellation meets a waiting exchange and
    // not a call that has yet to begin.
    EXPECT_TRUE(testing::Eventually([&] { return !fake_->Requests().empty(); }));
    done.Close();
  });
  auto got = api->RequestWithFallback(&done, "GET", "nodes", nullptr, true);
  EXPECT_TRUE(got.Err().Is(kErrContextCanceled)) << got.Err().Text();
  EXPECT_EQ(fake_->RequestEndpoints(), std::vector<int>{0});
  // An ordinary failure would rotate at once on a client without successes. A count of 0 therefore
  // shows that cancellation is not held against the endpoint.
  EXPECT_EQ(api->GetEndpointState().rotate_ctr, 0u);
}

TEST_F(ApiTest, TimeLimitCoversTheWholeRequest) {
  auto o = options();
  o.timeout = std::chrono::seconds(1);
  // Forcing one endpoint keeps a timed-out attempt from going on to the next, so the measured time
  // belongs to a single attempt.
  o.forced_idx = 0;
  auto api = make(o);
  // The stall comes after the connection is accepted, so the dialer's 5 s connect limit is not
  // what ends the call.
  fake_->Endpoint(0, "stall");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(api->GetUserInfo());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// ---- Operations ----

TEST_F(ApiTest, UserAndTunnelListsDecodeIntoTheSchema) {
  auto api = make();
  auto user = api->GetUserInfo();
  ASSERT_TRUE(user && user->has_value()) << user.Err().Text();
  EXPECT_EQ((*user)->id(), 1);
  EXPECT_EQ((*user)->group().name(), "普通用户");
  EXPECT_EQ((*user)->traffic_size(), 2);
  EXPECT_EQ((*user)->traffic(1), 2048);

  auto tunnels = api->GetTunnels();
  ASSERT_TRUE(tunnels) << tunnels.Err().Text();
  ASSERT_EQ(tunnels->size(), 2u);
  EXPECT_EQ((*tunnels)[0].local_ip(), "127.0.0.1");
  EXPECT_EQ((*tunnels)[1].local_port(), 22);
  EXPECT_EQ((*tunnels)[1].remote(), "10022");
}

TEST_F(ApiTest, NodesMergeIntoTheCallersMapKeyedById) {
  auto api = make();
  google::protobuf::Map<std::int32_t, Node> nodes;
  nodes[99].set_name("kept");
  nodes[1].set_name("old");
  nodes[1].set_band("old band");
  fake_->State({{"nodes", {{"1", {{"id", 555}, {"name", "new"}}}, {"2", {{"name", "two"}, {"extra", true}}}}}});
  // Entries from the answer replace whole nodes: node 1 loses its old band. Ids are taken from the
  // map keys, so the 555 in the answer is ignored, and node 99, absent from the answer, also ends
  // up with its key as id.
  ASSERT_FALSE(api->GetNodes(nodes));
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[99].name(), "kept");
  EXPECT_EQ(nodes[99].id(), 99);
  EXPECT_EQ(nodes[1].id(), 1);
  EXPECT_EQ(nodes[1].name(), "new");
  EXPECT_EQ(nodes[1].band(), "");
  EXPECT_EQ(nodes[2].name(), "two");

  // Node keys must be integers; "x1" fails the call as a malformed answer.
  fake_->Script({{"path", "nodes"}, {"json", {{"x1", {{"name", "bad key"}}}}}});
  EXPECT_TRUE(api->GetNodes(nodes).Text().starts_with("failed to parse response: "));
}

TEST_F(ApiTest, NotificationsReplaceTheCallersList) {
  auto api = make();
  NotificationList list;
  list.add_notifications()->set_title("stale");
  list.add_notifications()->set_title("stale too");
  fake_->State({{"notifications", {{{"match", {"a", "b"}}, {"type", "warn"}, {"title", "t"}, {"content", "c"}}}}});
  ASSERT_FALSE(api->GetNotifications(*list.mutable_notifications()));
  ASSERT_EQ(list.notifications_size(), 1);
  EXPECT_EQ(list.notifications(0).title(), "t");
  EXPECT_EQ(list.notifications(0).match(1), "b");
}

// A nested answer once crashed the daemon while the decoder printed it for
// the message mapping; beyond the bound it is a malformed answer.
TEST_F(ApiTest, DeeplyNestedAnswersFailTheCall) {
  auto api = make();
  // The brackets balance, so depth is the one thing wrong with this text.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  fake_->Script(
      {{"path", "user/notification"}, {"status", 200}, {"body", R"([{"title": "t", "content": )" + deep + "}]"}});
  NotificationList list;
  const util::Error err = api->GetNotifications(*list.mutable_notifications());
  EXPECT_EQ(err.Text(), "failed to parse response: json: nesting deeper than 64 levels");

  fake_->Script({{"path", "user/info"}, {"status", 500}, {"body", R"({"code": 1, "msg": )" + deep + "}"}});
  EXPECT_EQ(api->GetUserInfo().Err().Text(), "failed to parse error: json: nesting deeper than 64 levels");

  // Update tasks come through a signed answer; their decoder bounds them too.
  const std::string tasks = R"([{"ver": "3.2.0", "name": "frpc", "note": )" + deep + "}]";
  // Calls the decoder directly, so no signed answer is needed. It reports the depth in its own
  // general wording instead of the 64 level message.
  EXPECT_EQ(update::DecodeTasks(tasks).Err().Text(), "invalid JSON in the update answer");
}

TEST_F(ApiTest, TunnelEditsSendTheirForms) {
  auto api = make();
  // Sets more than any one form carries, so the exact comparisons below also catch a field sent
  // where it does not belong. Create leaves out id and enabled, edit leaves out node, name, type
  // and remote, and migrate sends just id and node.
  Tunnel t;
  t.set_id(10);
  t.set_node(2);
  t.set_name("n");
  t.set_type("udp");
  t.set_note("note");
  t.set_remote("9000");
  t.set_extra("x=1");
  t.set_local_ip("10.0.0.2");
  t.set_local_port(53);
  t.set_enabled(true);

  auto created = api->CreateTunnel(t);
  ASSERT_TRUE(created && created->has_value()) << created.Err().Text();
  EXPECT_EQ((*created)->name(), "n");
  EXPECT_EQ((*created)->local_port(), 53);
  auto edited = api->EditTunnel(t);
  ASSERT_TRUE(edited && edited->has_value()) << edited.Err().Text();
  EXPECT_EQ((*edited)->local_ip(), "10.0.0.2");
  EXPECT_FALSE(api->MigrateTunnel(t));
  EXPECT_FALSE(api->AuthTunnel(10, "1.2.3.4"));
  auto deleted = api->DeleteTunnel(10);
  ASSERT_TRUE(deleted) << deleted.Err().Text();
  EXPECT_EQ(deleted->Deleted, std::vector<std::int32_t>{10});
  // Deleting the same id again is still a successful call; the id moves from the Deleted list to
  // the Failed list.
  EXPECT_EQ(api->DeleteTunnel(10)->Failed, std::vector<std::int32_t>{10});

  // Indexes follow the order of the calls above: create, edit, migrate, authorise, delete, delete
  // again. Adding or moving a call shifts them.
  const json reqs = fake_->Requests();
  auto form = [&](int i) { return reqs[i]["form"]; };
  EXPECT_EQ(reqs[0]["path"], "tunnels");
  // The service records each field as a list of its values, hence the inner braces. Numbers travel
  // as text.
  EXPECT_EQ(form(0), json({{"name", {"n"}},
                           {"node", {"2"}},
                           {"type", {"udp"}},
                           {"note", {"note"}},
                           {"remote", {"9000"}},
                           {"extra", {"x=1"}},
                           {"local_ip", {"10.0.0.2"}},
                           {"local_port", {"53"}}}));
  EXPECT_EQ(reqs[1]["path"], "tunnel/edit");
  EXPECT_EQ(form(1), json({{"id", {"10"}},
                           {"note", {"note"}},
                           {"local_ip", {"10.0.0.2"}},
                           {"local_port", {"53"}},
                           {"extra", {"x=1"}}}));
  EXPECT_EQ(reqs[2]["path"], "tunnel/migrate");
  EXPECT_EQ(form(2), json({{"id", {"10"}}, {"node", {"2"}}}));
  EXPECT_EQ(form(3), json({{"id", {"10"}}, {"ip", {"1.2.3.4"}}}));
  EXPECT_EQ(reqs[4]["path"], "tunnel/delete");
  EXPECT_EQ(form(4), json({{"ids", {"10"}}}));

  // Judged by their error alone: the service's refusal comes through.
  fake_->Script({{"path", "tunnel/migrate"}, {"status", 500}, {"json", {{"code", 3}, {"msg", "no"}}}});
  EXPECT_EQ(api->MigrateTunnel(t).Text(), "api error: 3 no");
}

TEST_F(ApiTest, TunnelConfigHasItsOwnStatusHandling) {
  auto api = make();
  // Configurations are keyed by tunnel id written as text, and the client returns the text as it
  // stands, without decoding it.
  fake_->State({{"configs", {{"10", "[common]\nserver_addr = x"}}}});
  auto text = api->GetTunnelConfig(10, "0.51.0-orvex-10", 2);
  ASSERT_TRUE(text) << text.Err().Text();
  EXPECT_EQ(*text, "[common]\nserver_addr = x");
  EXPECT_EQ(fake_->Requests()[0]["form"], json({{"query", {"10"}}, {"frpc", {"0.51.0-orvex-10"}}, {"topt", {"2"}}}));

  struct Case {
    json script;
    std::string error;
  };
  // Stricter than the calls that decode an object: 200 is the accepted status, while 201 and 204,
  // which succeed there, are errors here.
  const Case cases[] = {
      {{{"status", 204}, {"body", ""}}, "unknown status code: 204"},
      {{{"status", 201}, {"body", "x"}}, "unknown status code: 201"},
      {{{"status", 500}, {"json", {{"code", 404}, {"msg", "隧道不存在"}}}}, "api error: 404 隧道不存在"},
      {{{"status", 500}, {"body", "not json"}}, "failed to parse error: "},
  };
  for (const auto& c : cases) {
    json s = c.script;
    s["path"] = "tunnel/config";
    fake_->Script(s);
    auto got = api->GetTunnelConfig(10, "0.51.0", 0);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.Err().Text().starts_with(c.error)) << got.Err().Text();
  }
  fake_->AllEndpoints("refuse");
  auto got = api->GetTunnelConfig(10, "0.51.0", 0);
  // The transport error comes through beginning with the request method, without the connection
  // failure sentence that GetUserInfo puts first.
  EXPECT_TRUE(got.Err().Text().starts_with("Post \"")) << got.Err().Text();
}

TEST_F(ApiTest, SequentialRequestsReuseTheConnection) {
  auto api = make();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(api->GetUserInfo());
  const json reqs = fake_->Requests();
  // An equal client port means the same TCP connection, since a new one would normally get another
  // local port. All three calls must go through one client for this to hold.
  EXPECT_EQ(reqs[0]["client_port"], reqs[1]["client_port"]);
  EXPECT_EQ(reqs[1]["client_port"], reqs[2]["client_port"]);
}

// ---- update check ----

json task(const std::string& name) {
  // The file behind the task is its content_text, from which the expected size follows: "new frpc"
  // is 8 bytes.
  return {{"ver", "3.2.0"},
          {"name", name},
          {"type", "bin"},
          {"target", "__self__"},
          {"note", "notes"},
          {"time", 1714521600},
          {"content_text", "new " + name}};
}

TEST_F(ApiTest, UpdateCheckSendsItsFormAndNonceAndTakesTheSignedTasks) {
  ASSERT_FALSE(embed::Init());
  fake_->State({{"updates", {{"tasks", {task("tunlab-service"), task("frpc")}}}}});
  auto tasks = make()->CheckUpdate({{"tunlab-service", "3.1.9"}, {"frpc", "0.51.0"}}, "beta");
  ASSERT_TRUE(tasks) << tasks.Err().Text();
  ASSERT_EQ(tasks->size(), 2u);
  const update::UpdateTask& t = (*tasks)[1];
  EXPECT_EQ(t.Name, "frpc");
  EXPECT_EQ(t.Version, "3.2.0");
  EXPECT_EQ(t.Time, 1714521600);
  EXPECT_EQ(t.Size, 8u);  // "new frpc"
  EXPECT_EQ(t.Md5.size(), 32u);
  EXPECT_FALSE(t.Signature.empty());
  EXPECT_TRUE(t.Url.ends_with("/files/" + t.Md5)) << t.Url;

  const json req = fake_->Requests().back();
  EXPECT_EQ(req["method"], "POST");
  EXPECT_EQ(req["path"], "system/update");
  const json& form = req["form"];
  const std::string components = form["components"][0];
  // The order of the components is not fixed, so both are accepted.
  EXPECT_TRUE(components == "frpc=0.51.0,tunlab-service=3.1.9" || components == "tunlab-service=3.1.9,frpc=0.51.0")
      << components;
  EXPECT_EQ(form["os"][0], "linux");
  EXPECT_EQ(form["arch"][0], std::string(util::BuildArch()));
  EXPECT_EQ(form["channel"][0], "beta");
  EXPECT_FALSE(std::string(form["os_ver"][0]).empty());
  const auto nonce = headerValues(req, "X-Orvexfrp-Update-Nonce");
  ASSERT_EQ(nonce.size(), 1u);
  // 64 lowercase hexadecimal digits stand for 32 bytes.
  EXPECT_EQ(nonce[0].size(), 64u);
  EXPECT_EQ(nonce[0].find_first_not_of("0123456789abcdef"), std::string::npos) << nonce[0];
  EXPECT_EQ(headerValues(req, "Authorization"), std::vector<std::string>{"Bearer test-token"});

  // A fresh nonce each time.
  ASSERT_TRUE(make()->CheckUpdate({}, "beta"));
  EXPECT_NE(headerValues(fake_->Requests().back(), "X-Orvexfrp-Update-Nonce"), nonce);
}

TEST_F(ApiTest, UpdateCheckRefusesAnythingNotSignedForThisRequest) {
  ASSERT_FALSE(embed::Init());
  struct Case {
    json offer;
    std::string error;  // empty: success with `count` tasks
    std::size_t count = 0;
  };
  // json::array states outright that this is a list of one task. With plain braces, nlohmann::json
  // can take a single element as a copy of it.
  const json one = json::array({task("frpc")});
  // The first three offers name no signature fault and succeed. Changing the nonce, the channel or
  // the body that was signed must each break verification by itself. A null answer and a null task
  // within a list have separate errors, and 201 is accepted while 204 is not.
  const Case cases[] = {
      {{{"tasks", one}}, "", 1},
      {{{"tasks", one}, {"status", 201}}, "", 1},
      {{{"body", "[]"}}, "", 0},
      {{{"tasks", one}, {"sign", "missing"}}, "返回的更新数据签名无效"},
      {{{"tasks", one}, {"sign", "bad"}}, "更新任务签名校验失败: "},
      {{{"tasks", one}, {"sign", "other-nonce"}}, "更新任务签名校验失败: "},
      {{{"tasks", one}, {"sign", "other-channel"}}, "更新任务签名校验失败: "},
      {{{"tasks", one}, {"sign", "other-body"}}, "更新任务签名校验失败: "},
      {{{"body", "null"}}, "更新响应必须为任务数组"},
      {{{"tasks", json::array({task("frpc"), nullptr})}}, "更新任务为空"},
      {{{"body", R"([{"size": "big"}])"}}, "cannot decode string into the number field \"size\""},
      {{{"body", ""}, {"status", 204}}, "更新请求失败: HTTP 204"},
      {{{"tasks", one}, {"status", 500}}, "更新请求失败: HTTP 500"},
  };
  auto api = make();
  for (const auto& c : cases) {
    fake_->State({{"updates", c.offer}});
    auto got = api->CheckUpdate({{"frpc", "0.51.0"}}, "lts");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.offer.dump() << ": " << got.Err().Text();
      EXPECT_EQ(got->size(), c.count) << c.offer.dump();
    } else {
      ASSERT_FALSE(got) << c.offer.dump();
      EXPECT_TRUE(got.Err().Text().starts_with(c.error)) << c.offer.dump() << ": " << got.Err().Text();
    }
  }
  fake_->AllEndpoints("refuse");
  auto refused = api->CheckUpdate({}, "lts");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.Err().Text().starts_with("更新请求失败: Post \"")) << refused.Err().Text();
}

TEST(ApiEndpoints, EnvironmentReplacesTheBuiltInList) {
  ::unsetenv("TUNLAB_API_ENDPOINTS");
  // The variable is read at each call and not cached; otherwise the list set further down would
  // not be seen in this process.
  auto built_in = ApiEndpoints();
  ASSERT_EQ(built_in.size(), 4u);
  // The trailing slash is part of the contract, because paths such as "nodes" are appended
  // directly to the endpoint.
  for (const auto& e : built_in) EXPECT_TRUE(e.ends_with("/v4/")) << e;
  ::setenv("TUNLAB_API_ENDPOINTS", "http://127.0.0.1:1/v4/, http://127.0.0.1:2/v4/", 1);
  // Entries are separated by commas, and the space after a comma is not kept.
  EXPECT_EQ(ApiEndpoints(), (std::vector<std::string>{"http://127.0.0.1:1/v4/", "http://127.0.0.1:2/v4/"}));
  ::unsetenv("TUNLAB_API_ENDPOINTS");
}

TEST(ApiBlock, BlockPageNeedsCloudflareAndABlockStatus) {
  struct Case {
    std::string server;
    int status;
    bool blocked;
  };
  // The server name is matched without regard to case and may have a suffix, as in
  // "CloudFlare-nginx". Among the statuses, 520 and 530 lie just inside the block range and 519
  // and 531 just outside; a plain 500 is left to ordinary error handling.
  const Case cases[] = {{"cloudflare", 503, true},
                        {"CloudFlare-nginx", 403, true},
                        {"cloudflare", 429, true},
                        {"cloudflare", 504, true},
                        {"cloudflare", 520, true},
                        {"cloudflare", 530, true},
                        {"cloudflare", 531, false},
                        {"cloudflare", 519, false},
                        {"cloudflare", 500, false},
                        {"nginx", 503, false},
                        {"", 503, false}};
  for (const auto& c : cases) {
    Response r;
    r.status = c.status;
    // An empty name stands for an answer with no Server header at all, so the lookup must cope
    // with a missing entry.
    if (!c.server.empty()) r.header["Server"] = {c.server};
    EXPECT_EQ(IsBlockedResponse(r), c.blocked) << c.server << " " << c.status;
  }
}

}  // namespace
}  // namespace tunlab::api
