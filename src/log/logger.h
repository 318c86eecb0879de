// The process-wide logger: producers queue records; one logging task keeps
// the backlog ring, echoes to standard output, appends to the log file and
// broadcasts to live log streams.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "grpc_service.pb.h"
#include "log/log_line.h"
#include "log/record_queue.h"
#include "log/stdout_echo.h"
#include "util/broadcast_list.h"
#include "util/error.h"

namespace tunlab::log {

using Record = ::Log;
using Category = ::Log_Category;
using Level = ::Log_Level;
using RecordList = util::BroadcastList<Record>;

// The configuration's logging keys, read once when the logger starts. The
// defaults are the configuration's.
struct Settings {
  std::int64_t buffer_size = 4096;   // log_buffer_size: backlog records; below 1 none; at most kMaxBacklog
  bool stdout_echo = true;           // log_stdout
  bool stdout_time = true;           // log_stdout_time
  std::string file = "auto";         // log_file: "auto" for daily files, empty for none
  std::int64_t file_keep_count = 7;  // log_file_keep_count
};

// What a test may replace; the defaults are the process's own.
struct Options {
  std::FILE* out = stdout;  // standard-output echo
  std::FILE* err = stderr;  // start-up problems that do not stop the logger
  std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
  std::filesystem::path dir;  // relative log file paths resolve here; empty: the working directory
};

class Logger {
 public:
  // The most backlog records kept, whatever log_buffer_size asks for: memory
  // for them is taken as they come, and this bounds it.
  static constexpr std::size_t kMaxBacklog = 1000000;

  static constexpr std::size_t kQueueCapacity = 500;

  // Builds the logger, opens the log file and starts the logging task.
  static util::Result<std::unique_ptr<Logger>> Create(const Settings& settings, Options options = {});
  // Stops the logging task if Stop has not.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // One record with `text` taken literally; an empty text logs nothing.
  // Waits while the queue is full (500 records, besides a batch of at most as
  // many that the task is writing); dropped once the logger has stopped.
  void Write(Category category, Level level, std::string_view source, std::string_view text);

  // The general entry: with arguments `format` is an fmt format; without, it
  // is the text itself, so "%" and "{}" stay as they are.
  void Log(Category category, Level level, std::string_view source, std::string_view format) {
    Write(category, level, source, format);
  }
  template <class A, class... R>
  void Log(Category category, Level level, std::string_view source, fmt::format_string<A, R...> format, A&& a,
           R&&... rest) {
    Logv(category, level, source, format, fmt::make_format_args(a, rest...));
  }
  // The same with arguments already packed; an empty format logs nothing.
  void Logv(Category category, Level level, std::string_view source, fmt::string_view format, fmt::format_args args);

  // A line printed by frpc, logged unchanged.
  void Frpc(Level level, std::string_view source, std::string_view data) {
    Write(::Log_Category_Frpc, level, source, data);
  }

  // Empties the backlog, leaving only a record that says so.
  void Clear();

  // Live log streams subscribe here; the snapshot is the backlog.
  RecordList& Broadcasts() { return bl_; }
  // A copy of the backlog, oldest first.
  std::vector<Record> Backlog();
  // The log file's absolute path; empty without a file.
  const std::string& FilePath() const { return file_path_; }

  // Standard output with or without the time stamp (files always have it).
  void SetStdoutTime(bool with_time) { stdout_time_.store(with_time, std::memory_order_relaxed); }

  // Ends every log stream, writes out the records still queued and the stop
  // line, and closes the file. Waits for the logging task, so nothing logged
  // before the call is lost; later records are dropped.
  void Stop();

 private:
  using EntryPtr = std::shared_ptr<const Entry>;
  // A batch as the task keeps it: the records' texts in one buffer and the
  // entries that view them. Entries handed out share the block, and so do
  // the log streams: each builds its messages from the entries as it sends.
  struct Block final : util::SharedBatch<Record> {
    std::size_t Size() const override { return entries.size(); }
    util::Error SendTo(std::size_t i, util::Sendable<Record>& to, Record& scratch) const override {
      FillMessage(entries[i], scratch);
      return to.Send(scratch);
    }

    std::string text;
    std::vector<Entry> entries;
  };

  Logger(const Settings& settings, Options options);
  util::Error openFile(const std::string& log_file, std::int64_t keep_count);
  std::int64_t nowSeconds() const;
  void enqueue(Category category, Level level, std::string_view source, std::string_view text);

  void run();
  void handleBatch(RecordBatch& batch);
  void store(const std::shared_ptr<const Block>& block);
  void print(const std::vector<Entry>& batch);
  void retryEcho();
  // Hands the standard-output lines in line_ (ends in line_ends_) to the
  // echo and notes when lines start or stop being dropped.
  void echo();
  // Records of the logger's own about the echo, handled like any batch.
  void handleNotices();
  void finish();
  std::vector<EntryPtr> copyBacklog();
  util::Error sendBacklog(util::Sendable<Record>& subscriber);

  const Options options_;

  std::shared_mutex buf_mu_;
  // The backlog: grows record by record up to capacity_ (log_buffer_size,
  // at most kMaxBacklog; 0 when it is below 1: no backlog at all), then
  // turns into a ring.
  std::size_t capacity_ = 0;
  std::vector<EntryPtr> ring_;
  std::size_t next_ = 0;  // once full: the slot written next, the oldest

  RecordQueue ch_{kQueueCapacity};  // closed by Stop
  RecordList bl_;
  bool stdout_;
  std::atomic<bool> stdout_time_;
  std::unique_ptr<StdoutEcho> echo_;  // when stdout_
  std::FILE* file_ = nullptr;
  std::string file_path_;  // set with file_, before the task starts

  // Only the logging task touches these.
  LineFormatter formatter_;
  fmt::memory_buffer line_;
  RecordBatch batch_;
  std::vector<std::size_t> line_ends_;
  std::uint64_t echo_dropped_ = 0;  // lines since the echo began to drop; 0: it does not
  std::vector<std::pair<Level, std::string>> notices_;

  std::mutex stop_mu_;  // one Stop joins the task at a time
  std::jthread task_;
};

// Creates and starts the process-wide logger. Fails when it exists already
// or when the log file cannot be opened.
util::Error InitLogger(const Settings& settings, Options options = {});
// The process-wide logger; nullptr before InitLogger succeeded.
Logger* Default();
// Under systemd the journal adds its own time: standard-output lines drop
// theirs. Does nothing before InitLogger.
void SetStdoutTime(bool with_time);

// A component's handle on the logger: every record carries its source name.
class LoggerSourced {
 public:
  // Logs through the process-wide logger; records before InitLogger are dropped.
  explicit LoggerSourced(std::string source) : source_(std::move(source)) {}
  LoggerSourced(Logger& logger, std::string source) : logger_(&logger), source_(std::move(source)) {}

  const std::string& Source() const { return source_; }

  void Debug(std::string_view text) { emit(::Log_Level_Debug, text); }
  void Info(std::string_view text) { emit(::Log_Level_Info, text); }
  void Warn(std::string_view text) { emit(::Log_Level_Warn, text); }
  void Error(std::string_view text) { emit(::Log_Level_Error, text); }
  // Only a level: the process goes on.
  void Fatal(std::string_view text) { emit(::Log_Level_Fatal, text); }

  template <class A, class... R>
  void Debug(fmt::format_string<A, R...> f, A&& a, R&&... r) {
    emit(::Log_Level_Debug, f, fmt::make_format_args(a, r...));
  }
  template <class A, class... R>
  void Info(fmt::format_string<A, R...> f, A&& a, R&&... r) {
    emit(::Log_Level_Info, f, fmt::make_format_args(a, r...));
  }
  template <class A, class... R>
  void Warn(fmt::format_string<A, R...> f, A&& a, R&&... r) {
    emit(::Log_Level_Warn, f, fmt::make_format_args(a, r...));
  }
  template <class A, class... R>
  void Error(fmt::format_string<A, R...> f, A&& a, R&&... r) {
    emit(::Log_Level_Error, f, fmt::make_format_args(a, r...));
  }
  template <class A, class... R>
  void Fatal(fmt::format_string<A, R...> f, A&& a, R&&... r) {
    emit(::Log_Level_Fatal, f, fmt::make_format_args(a, r...));
  }

  void Frpc(Level level, std::string_view source, std::string_view data) {
    if (Logger* l = target()) l->Frpc(level, source, data);
  }

 private:
  Logger* target() const { return logger_ ? logger_ : Default(); }

  void emit(Level level, std::string_view text) {
    if (Logger* l = target()) l->Log(::Log_Category_Service, level, source_, text);
  }
  void emit(Level level, fmt::string_view format, fmt::format_args args) {
    if (Logger* l = target()) l->Logv(::Log_Category_Service, level, source_, format, args);
  }

  Logger* logger_ = nullptr;
  std::string source_;
};

}  // namespace tunlab::log
