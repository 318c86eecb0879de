// Shared pieces of the logger tests: a temporary directory, captured standard
// output and error (from the shared test library), a settable clock and a
// recording log stream.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/logger.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace tunlab::log::testing {

using namespace std::chrono_literals;

// 2024-05-06 12:53:20 UTC; the tests run at UTC+8, so 20:53:20 local.
inline constexpr std::int64_t kT0 = 1715000000;

using tunlab::testing::ReadAll;
using tunlab::testing::ReadFile;

// Records what a log stream receives; an empty record (the keep-alive) ends
// the subscription so that a test can end it on purpose.
class Collector : public util::Sendable<Record> {
 public:
  util::Error Send(const Record& r) override {
    if (r.ByteSizeLong() == 0) return util::Error::New("keep-alive ends the test stream");
    std::lock_guard lk(mu_);
    got_.push_back(r);
    cv_.notify_all();
    return util::Error();
  }
  bool WaitFor(std::size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return got_.size() >= n; });
  }
  std::vector<Record> Got() {
    std::lock_guard lk(mu_);
    return got_;
  }
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (const Record& r : Got()) out.push_back(r.data());
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Record> got_;
};

// A subscription running on its own task, as a StreamLog call does; it
// feeds `collector` or a subscriber of the test's own.
class Stream {
 public:
  explicit Stream(Logger& logger) : Stream(logger, collector) {}
  Stream(Logger& logger, util::Sendable<Record>& to) : logger_(logger) {
    const std::size_t before = logger.Broadcasts().Size();
    task_ = std::jthread([this, &to] { result_.set_value(logger_.Broadcasts().Subscribe(to)); });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (logger.Broadcasts().Size() <= before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
  }
  ~Stream() {
    if (!ended_) End();
  }
  // Ends this stream (and any other stream that fails on keep-alives); after
  // the logger stopped, returns how the stream ended then.
  util::Error End() {
    ended_ = true;
    logger_.Broadcasts().Broadcast(Record());
    return result_.get_future().get();
  }
  // Once `n` records came live: ends the stream and returns the backlog a
  // client connecting now gets.
  std::vector<Record> BacklogOnce(std::size_t n);
  Collector collector;

 private:
  Logger& logger_;
  std::promise<util::Error> result_;
  bool ended_ = false;
  std::jthread task_;
};

// What a client connecting now receives before live records.
inline std::vector<Record> Backlog(Logger& logger) {
  Stream s(logger);
  s.End();
  return s.collector.Got();
}

inline std::vector<Record> Stream::BacklogOnce(std::size_t n) {
  EXPECT_TRUE(collector.WaitFor(n)) << collector.Got().size() << " of " << n << " records came";
  End();
  return Backlog(logger_);
}

// Whether the file ends with `tail` within a few seconds: the file is
// written by the logging task, which tells nobody when.
inline bool FileEndsWith(const std::filesystem::path& path, const std::string& tail) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!ReadFile(path).ends_with(tail)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC-8", 1);
    ::tzset();
    settings_.file = "";
  }

  Options opts() {
    Options o;
    o.out = out_;
    o.err = err_;
    o.dir = dir_;
    o.clock = [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(now_.load())); };
    return o;
  }
  std::unique_ptr<Logger> start() {
    auto l = Logger::Create(settings_, opts());
    EXPECT_TRUE(l.Ok()) << l.Err().Text();
    return l.Ok() ? std::move(*l) : nullptr;
  }

  Settings settings_;
  tunlab::testing::TempDir tmp_{"tunlab-log"};
  const std::filesystem::path dir_ = tmp_.Path();
  tunlab::testing::CapturedFile out_, err_;
  std::atomic<std::int64_t> now_{kT0};
};

}  // namespace tunlab::log::testing
