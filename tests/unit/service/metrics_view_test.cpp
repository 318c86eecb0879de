// The service's metrics follow its tunnel table and login state: a tunnel
// dropped by a reload or a logout leaves no series behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "metrics/exposition.h"
#include "service/fake_service_fixture.h"

namespace tunlab::service {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kKey = "metrics-test-token-0123456789";

// The user's catalogue: "web" (20), and "ssh" (21) unless left out.
nlohmann::json catalogue(bool with_ssh) {
  testing::FakeCatalogue c(kKey, "m");
  c.Tunnel(20, 4, "web", "udp", 8020, "");
  if (with_ssh) c.Tunnel(21, 4, "ssh", "udp", 8021, "");
  return c.State();
}

class MetricsViewTest : public testing::FakeServiceTest {};

TEST_F(MetricsViewTest, SeriesFollowTheTableThroughReloadAndLogout) {
  fake_->State(catalogue(true));
  makeService();
  const metrics::Exposition& m = svc_->Metrics();
  EXPECT_THAT(m.Text(), HasSubstr("tunlab_logged_in 0\n"));
  EXPECT_THAT(m.Text(), HasSubstr("tunlab_up 0\n"));  // no pass of the main loop yet
  ASSERT_FALSE(svc_->Login(kKey, false));
  svc_->Tick(1);
  std::string text = m.Text();
  EXPECT_THAT(text, HasSubstr("tunlab_logged_in 1\n"));
  EXPECT_THAT(text, HasSubstr("tunlab_up 1\n"));
  EXPECT_THAT(text, HasSubstr(R"(tunlab_tunnel_info{id="20",name="web",type="udp",node="4"} 1)"));
  EXPECT_THAT(text, HasSubstr(R"(tunlab_tunnel_enabled{id="21",name="ssh"} 0)"));
  EXPECT_TRUE(m.Ready().ready);  // nothing enabled, nothing to wait for

  ASSERT_TRUE(svc_->Tunnels().Enable(21, true));
  EXPECT_THAT(m.Text(), HasSubstr(R"(tunlab_tunnel_enabled{id="21",name="ssh"} 1)"));
  EXPECT_FALSE(m.Ready().ready);
  EXPECT_THAT(m.Ready().body, HasSubstr(R"("name":"ssh")"));

  fake_->State(catalogue(false));
  ASSERT_FALSE(svc_->ReloadTunnels());
  text = m.Text();
  EXPECT_THAT(text, HasSubstr(R"(tunlab_tunnel_running{id="20",name="web"} 0)"));
  EXPECT_THAT(text, Not(HasSubstr("ssh")));
  EXPECT_THAT(text, Not(HasSubstr(R"(id="21")")));

  ASSERT_FALSE(svc_->Logout());
  text = m.Text();
  EXPECT_THAT(text, HasSubstr("tunlab_logged_in 0\n"));
  EXPECT_THAT(text, Not(HasSubstr(R"(id="20")")));
}

}  // namespace
}  // namespace tunlab::service
