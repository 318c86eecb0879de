// Captured output for tests: the records of the process-wide logger, and
// temporary files that stand in for standard output and error.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "grpc_service.pb.h"
#include "util/broadcast_list.h"

namespace tunlab::testing {

// Everything the process-wide logger broadcasts, alerts included.
class LogCapture : public util::Sendable<::Log> {
 public:
  util::Error Send(const ::Log& r) override;
  // Records up to now, in order; the capture starts afresh. A marker record
  // logged here arrives after everything logged before the call.
  std::vector<::Log> Take();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<::Log> got_;
  int marks_ = 0;
};

// Runs the process-wide logger for a whole test program, with its console
// echo off and `sink` subscribed from the first test to the last. Register
// once: ::testing::AddGlobalTestEnvironment(new ProcessLogEnvironment(sink)).
class ProcessLogEnvironment : public ::testing::Environment {
 public:
  explicit ProcessLogEnvironment(util::Sendable<::Log>& sink) : sink_(sink) {}
  void SetUp() override;
  void TearDown() override;

 private:
  util::Sendable<::Log>& sink_;
  std::FILE* out_ = nullptr;
  std::jthread stream_;
};

// The one capture of a test program that runs the process-wide logger with
// ProcessLogEnvironment. The first call registers the environment, so make
// it during static initialisation: `LogCapture& kLogs = ProcessLogs();`.
LogCapture& ProcessLogs();

// A temporary file to pass where standard output or error is expected;
// closed (and gone) with this object.
class CapturedFile {
 public:
  CapturedFile() : f_(std::tmpfile()) {}
  ~CapturedFile() { std::fclose(f_); }
  CapturedFile(const CapturedFile&) = delete;
  CapturedFile& operator=(const CapturedFile&) = delete;
  operator std::FILE*() const { return f_; }

 private:
  std::FILE* f_;
};

// Everything written to `f` so far.
std::string ReadAll(std::FILE* f);

}  // namespace tunlab::testing
