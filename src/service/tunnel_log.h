// A tunnel supervisor's logger: besides logging, it keeps the last warning or
// error that the supervisor or the tunnel's frpc reported, with its time, so
// that a client listing the tunnels can say why one is not running.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "grpc_service.pb.h"
#include "log/logger.h"

namespace tunlab::service {

struct TunnelProblem {
  std::int64_t time = 0;  // Unix seconds
  ::Log_Level level = ::Log_Level_Warn;
  std::string text;
};

// The last problem; any thread may note one.
class ProblemRecord {
 public:
  void Note(::Log_Level level, std::string_view text) {
    if (level < ::Log_Level_Warn || text.empty()) return;
    std::lock_guard lk(mu_);
    last_ = TunnelProblem{static_cast<std::int64_t>(std::time(nullptr)), level, std::string(text)};
  }
  std::optional<TunnelProblem> Last() const {
    std::lock_guard lk(mu_);
    return last_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<TunnelProblem> last_;
};

class TunnelLog : public log::LoggerSourced {
 public:
  explicit TunnelLog(std::string source)
      : log::LoggerSourced(std::move(source)), problems_(std::make_shared<ProblemRecord>()) {}

  using log::LoggerSourced::Debug;
  using log::LoggerSourced::Info;

  void Warn(std::string_view text) { emit(::Log_Level_Warn, text); }
  void Error(std::string_view text) { emit(::Log_Level_Error, text); }
  void Fatal(std::string_view text) { emit(::Log_Level_Fatal, text); }
  template <class A, class... R>
  void Warn(fmt::format_string<A, R...> f, A&& a, R&&... r) {
    emit(::Log_Level_Warn, fmt::format(f, std::forward<A>(a), std::forward<R>(r)...));
  }
  template <class A, class... R>
  void Error(fmt::format_string<A, R...> f, A&& a, R&&... r) {
    emit(::Log_Level_Error, fmt::format(f, std::forward<A>(a), std::forward<R>(r)...));
  }
  template <class A, class... R>
  void Fatal(fmt::format_string<A, R...> f, A&& a, R&&... r) {
    emit(::Log_Level_Fatal, fmt::format(f, std::forward<A>(a), std::forward<R>(r)...));
  }

  void Frpc(::Log_Level level, std::string_view source, std::string_view data) {
    problems_->Note(level, data);
    log::LoggerSourced::Frpc(level, source, data);
  }

  ProblemRecord& Problems() const { return *problems_; }

 private:
  // The text is final here: logged as it is, never formatted again.
  void emit(::Log_Level level, std::string_view text) {
    problems_->Note(level, text);
    switch (level) {
      case ::Log_Level_Warn:
        log::LoggerSourced::Warn(text);
        break;
      case ::Log_Level_Error:
        log::LoggerSourced::Error(text);
        break;
      default:
        log::LoggerSourced::Fatal(text);
        break;
    }
  }

  // Shared by copies, such as the one an exit request's task keeps.
  std::shared_ptr<ProblemRecord> problems_;
};

}  // namespace tunlab::service
