#include "testing/log_capture.h"

#include <chrono>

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
  const std::string marker = "-- capture mark " + std::to_string(++marks_) + " --";
  log::Default()->Write(::Log_Category_Service, ::Log_Level_Debug, "test", marker);
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, 10s, [&] { return !got_.empty() && got_.back().data() == marker; });
  std::vector<::Log> out;
  out.swap(got_);
  if (!out.empty() && out.back().data() == marker) out.pop_back();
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

}  // namespace tunlab::testing
