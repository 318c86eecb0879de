// The registry's call path: the caller check runs before any handler, and
// the conditional rules ask for the permissions at every call.
#include "rpc/method_table.h"

#include <gtest/gtest.h>

#include "grpc_service.pb.h"

namespace tunlab::rpc {
namespace {

// Calls a MethodTable directly, without a transport, using contexts that differ only in the caller
// kind. The fixture registers one unary method per access rule plus a denied stream, and its
// handlers count their runs, so a test can tell a refusal from a call that went through. Errors
// are true when set, so EXPECT_TRUE on a call means refused.
CallContext caller(const char* kind) {
  CallContext ctx;
  ctx.peer_network = kind;
  return ctx;
}

class MethodTableTest : public ::testing::Test {
 protected:
  MethodTableTest() {
    for (auto [name, rule] :
         {std::pair{"Open", RemoteAccess::kAllowed}, std::pair{"Closed", RemoteAccess::kDenied},
          std::pair{"Update", RemoteAccess::kIfUpdatesAllowed}, std::pair{"Config", RemoteAccess::kIfConfigAllowed}}) {
      table_.Add(Unary<::Empty, ::Empty>(name, rule, [this](const CallContext&, const ::Empty&) {
        ++ran_;
        return util::Result<::Empty>(::Empty());
      }));
    }
    table_.Add(Stream<::Empty, ::Log>("Lines", RemoteAccess::kDenied,
                                      [this](const CallContext&, const ::Empty&, util::Sendable<::Log>&) {
                                        ++ran_;
                                        return util::Error();
                                      }));
  }

  util::Error call(const char* name, const char* kind) {
    // Find returns null for an unknown name and the result is dereferenced, so pass only names
    // that the constructor registered.
    return table_.CallUnary(*table_.Find(name), caller(kind), ::Empty()).Err();
  }

  RemotePermissions allowed_;
  // The lambda reads allowed_ when the table asks, so a test can change the permissions between
  // calls.
  MethodTable table_{"TunlabService", [this] { return allowed_; }};
  int ran_ = 0;
};

TEST_F(MethodTableTest, RefusedCallsNeverReachTheirHandler) {
  EXPECT_EQ(call("Closed", "remote-mgmt").Text(), kErrRemoteDenied);
  EXPECT_TRUE(call("Update", "remote-mgmt"));
  EXPECT_TRUE(call("Config", "remote-mgmt"));
  struct Sink final : MessageSink {
    util::Error Send(const google::protobuf::Message&) override { return {}; }
  } sink;
  EXPECT_EQ(table_.CallStream(*table_.Find("Lines"), caller("remote-mgmt"), ::Empty(), sink).Text(), kErrRemoteDenied);
  // Four refusals so far, the stream among them, and no handler has run.
  EXPECT_EQ(ran_, 0);
  EXPECT_FALSE(call("Open", "remote-mgmt"));
  EXPECT_FALSE(call("Closed", "trusted"));
  // One run for Open from a remote caller and one for Closed from a trusted caller, whom the
  // denied rule does not stop.
  EXPECT_EQ(ran_, 2);
}

TEST_F(MethodTableTest, PermissionsAreReadAtEveryCall) {
  allowed_.allow_update = true;
  EXPECT_FALSE(call("Update", "remote-mgmt"));
  EXPECT_TRUE(call("Config", "remote-mgmt"));
  // Swaps the two permissions, so both answers must flip on the same table.
  allowed_ = {false, true};
  EXPECT_TRUE(call("Update", "remote-mgmt"));
  EXPECT_FALSE(call("Config", "remote-mgmt"));
}

TEST(MethodTable, WithoutPermissionsTheConditionalRulesRefuse) {
  MethodTable t("S");
  t.Add(Unary<::Empty, ::Empty>("Update", RemoteAccess::kIfUpdatesAllowed,
                                [](const CallContext&, const ::Empty&) { return util::Result<::Empty>(::Empty()); }));
  // This table was built without a permissions function, so the conditional rule has nothing to
  // ask and refuses.
  EXPECT_TRUE(t.CheckCaller(*t.Find("Update"), caller("remote-mgmt")));
  EXPECT_EQ(t.Find("Nope"), nullptr);
}

}  // namespace
}  // namespace tunlab::rpc
