/*
 * Collects what the process-wide logger broadcasts. SetUp starts the logger and a thread that
 * subscribes the sink, Send stores the records as they arrive, and Take hands them over up to a
 * marker it logs itself. TearDown stops the logger before it joins the thread and closes the
 * output file.
 */
#include "testing/log_capture.h"

#include <algorithm>
#include <chrono>
#include <iterator>

#include "log/logger.h"

namespace tunlab::testing {

using namespace std::chrono_literals;

util::Error LogCapture::Send(const ::Log& r) {
  std::lock_guard lk(mu_);
  got_.push_back(r);
  cv_.notify_all();
  return {};
}

std::vector<::Log> LogCapture::Take() {
  // The number keeps markers distinct, so a late one from an earlier call cannot match.
  const std::string marker = "-- capture mark " + std::to_string(++marks_) + " --";
  // Written before mu_ is taken, because Send needs that lock to store the marker.
  log::Default()->Write(::Log_Category_Service, ::Log_Level_Debug, "test", marker);
  std::unique_lock lk(mu_);
  // Other threads may log after the marker: their records stay for the next call.
  auto at = got_.end();
  cv_.wait_for(lk, 10s, [&] {
    at = std::find_if(got_.begin(), got_.end(), [&](const ::Log& r) { return r.data() == marker; });
    return at != got_.end();
  });
  std::vector<::Log> out(std::make_move_iterator(got_.begin()), std::make_move_iterator(at));
  // The marker goes too: from a, b, marker, c the caller gets a and b, and c stays. Without a
  // marker after ten seconds everything is handed over.
  got_.erase(got_.begin(), at == got_.end() ? at : at + 1);
  return out;
}

void ProcessLogEnvironment::SetUp() {
  log::Settings settings;
  settings.file = "";
  settings.stdout_echo = false;
  log::Options o;
  out_ = std::tmpfile();
  o.out = out_;
  ASSERT_FALSE(log::InitLogger(settings, o));
  auto& list = log::Default()->Broadcasts();
  // Subscribing happens on the other thread; tests may start only once the list has grown, or
  // early records would be missed.
  const std::size_t before = list.Size();
  stream_ = std::jthread([&] { (void)list.Subscribe(sink_); });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (list.Size() <= before && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_GT(list.Size(), before) << "the log capture did not subscribe";
}

void ProcessLogEnvironment::TearDown() {
  log::Default()->Stop();
  if (stream_.joinable()) stream_.join();
  if (out_) std::fclose(out_);
}

std::string ReadAll(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  return out;
}

LogCapture& ProcessLogs() {
  static LogCapture* const capture = [] {
    auto* c = new LogCapture;  // the environment uses it until the program ends
    ::testing::AddGlobalTestEnvironment(new ProcessLogEnvironment(*c));
    return c;
  }();
  return *capture;
}

}  // namespace tunlab::testing
