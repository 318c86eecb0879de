// The process-wide logger for the service tests, started once, with one
// recording stream that lives for the whole test run.
#include "testing/log_capture.h"
#include "service/service_fixture.h"

namespace tunlab::service::testing {

LogCapture& Logs() {
  static LogCapture capture;
  return capture;
}

namespace {

const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new tunlab::testing::ProcessLogEnvironment(Logs()));

}  // namespace
}  // namespace tunlab::service::testing
