// The process-wide logger for the service tests, started once, with one
// recording stream that lives for the whole test run.
#include <cstdio>
#include <future>

#include "service/service_fixture.h"

namespace tunlab::service::testing {
namespace {

class LoggerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    log::Settings settings;
    settings.file = "";
    settings.stdout_echo = false;
    log::Options o;
    o.out = std::tmpfile();
    ASSERT_FALSE(log::InitLogger(settings, o));
    const std::size_t before = log::Default()->Broadcasts().Size();
    stream_ = std::jthread([] { (void)log::Default()->Broadcasts().Subscribe(Logs()); });
    ASSERT_TRUE(Eventually([&] { return log::Default()->Broadcasts().Size() > before; }));
  }
  void TearDown() override {
    log::Default()->Stop();
    stream_.join();
  }

 private:
  std::jthread stream_;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new LoggerEnvironment);

}  // namespace

LogCapture& Logs() {
  static LogCapture capture;
  return capture;
}

}  // namespace tunlab::service::testing
