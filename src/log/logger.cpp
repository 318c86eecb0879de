// The process-wide logger and its logging task.
#include "log/logger.h"

#include <algorithm>

#include <mutex>

#include "log/log_file.h"
#include "metrics/counters.h"
#include "util/thread_start.h"
#include "util/utf8.h"

namespace tunlab::log {

namespace fs = std::filesystem;

namespace {

std::mutex g_init_mu;

// How often lines that wait for a slow standard output are tried again while
// nothing is logged.
constexpr std::chrono::milliseconds kEchoRetry{100};

// The logger's own notices name it as their source, as its stop line does.
constexpr std::string_view kNoticeSource = "Service/Logger";
// Never destroyed: producers on any thread may still hold it while the
// process exits.
std::atomic<Logger*> g_logger{nullptr};

void writeAll(std::FILE* f, std::string_view text) { std::fwrite(text.data(), 1, text.size(), f); }

}  // namespace

Logger::Logger(const Settings& settings, Options options)
    : options_(std::move(options)),
      bl_([this](util::Sendable<Record>& s) { return sendBacklog(s); }),
      stdout_(settings.stdout_echo),
      stdout_time_(settings.stdout_time) {
  if (stdout_) echo_ = std::make_unique<StdoutEcho>(options_.out);
  if (settings.buffer_size >= 1) {
    capacity_ = static_cast<std::size_t>(std::min<std::uint64_t>(settings.buffer_size, kMaxBacklog));
  }
}

util::Result<std::unique_ptr<Logger>> Logger::Create(const Settings& settings, Options options) {
  std::unique_ptr<Logger> logger(new Logger(settings, std::move(options)));
  if (!settings.file.empty()) {
    if (util::Error err = logger->openFile(settings.file, settings.file_keep_count)) return err;
  }
  logger->task_ = std::jthread([l = logger.get()] {
    util::NameThisThread("logger");
    l->run();
  });
  return logger;
}

Logger::~Logger() { Stop(); }

util::Error Logger::openFile(const std::string& log_file, std::int64_t keep_count) {
  const std::int64_t now = nowSeconds();
  fs::path path;
  if (log_file == "auto") {
    const fs::path logs = options_.dir / kLogsDir;
    MakeDirs(logs, 0755);
    const std::string today = DailyFileName(now);
    PruneDailyFiles(logs, today, keep_count, options_.err);
    path = logs / today;
  } else {
    path = options_.dir / log_file;  // an absolute log_file replaces dir
  }
  util::Result<std::FILE*> f = OpenForAppend(path);
  if (!f) return util::Errorf("unable to fix ACL and open log file: {}", f.Err());
  file_ = *f;
  std::error_code ec;
  file_path_ = fs::absolute(path, ec).lexically_normal().string();
  // Room for a burst of records between flushes.
  std::setvbuf(file_, nullptr, _IOFBF, 64 * 1024);
  writeAll(file_, StartLine(now));
  std::fflush(file_);
  return util::Error();
}

std::int64_t Logger::nowSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(options_.clock().time_since_epoch()).count();
}

void Logger::Write(Category category, Level level, std::string_view source, std::string_view text) {
  if (!text.empty()) enqueue(category, level, source, text);
}

void Logger::enqueue(Category category, Level level, std::string_view source, std::string_view text) {
  // Texts from outside (frpc's lines, the API's names and messages) may hold
  // any bytes; a record must stay readable for every log stream's decoder.
  std::string fixed_source, fixed_text;
  if (!util::IsValidUtf8(source)) source = fixed_source = util::ToValidUtf8(source);
  if (!util::IsValidUtf8(text)) text = fixed_text = util::ToValidUtf8(text);
  metrics::CountLogRecord(level);
  // Fails only after Stop: the record is dropped.
  ch_.Push(category, level, nowSeconds(), source, text);
}

void Logger::Logv(Category category, Level level, std::string_view source, fmt::string_view format,
                  fmt::format_args args) {
  if (format.size() == 0) return;
  // Formatted on the stack (most texts fit its inline room), then copied into the queue.
  fmt::memory_buffer text;
  try {
    fmt::vformat_to(fmt::appender(text), format, args);
  } catch (const fmt::format_error& e) {
    // Only formats built at run time get here; keep the record rather than lose it.
    text.clear();
    fmt::format_to(fmt::appender(text), "{} (format error: {})", std::string_view(format.data(), format.size()),
                   e.what());
  }
  enqueue(category, level, source, std::string_view(text.data(), text.size()));
}

void Logger::run() {
  // A burst is taken whole and costs one write per output at the end.
  // Lines that wait for standard output are tried again every little while.
  while (ch_.TakeAll(batch_, echo_ && !echo_->Idle() ? kEchoRetry : std::chrono::milliseconds::max())) {
    const std::size_t bytes = batch_.text.size();
    handleBatch(batch_);
    // The queue gets this batch back next: room for a burst like the last
    // spares producers from growing it under the queue's lock. The record
    // list keeps its room; the text went into the block.
    batch_.records.clear();
    batch_.text = std::string();
    batch_.text.reserve(bytes);
    retryEcho();
    handleNotices();
    // The file is written out and log streams are woken once the burst is
    // over (or the file's buffer or a stream's queue fills), not for each of
    // its batches.
    if (ch_.Idle()) {
      if (file_) std::fflush(file_);
      bl_.Deliver();
    }
  }
  finish();
}

void Logger::handleBatch(RecordBatch& batch) {
  if (batch.Empty()) return;
  // One block holds the whole batch; the ring and the streams point into it.
  // A text buffer far larger than its records would stay pinned by the ring,
  // so it is trimmed first.
  auto block = std::make_shared<Block>();
  block->text = std::move(batch.text);
  if (block->text.capacity() > 2 * block->text.size()) block->text.shrink_to_fit();
  // Views are taken once the text sits where it stays.
  block->entries.reserve(batch.records.size());
  std::string_view text = block->text;
  for (const QueuedRecord& r : batch.records) {
    const std::string_view source = text.substr(0, r.source_size);
    const std::string_view data = text.substr(r.source_size, r.data_size);
    text.remove_prefix(r.source_size + r.data_size);
    block->entries.push_back(Entry{r.category, r.level, r.time, source, data});
  }
  // Stored before anything is shown, so a client that saw a record live finds
  // it in the backlog when it connects again.
  store(block);
  print(block->entries);
  // One broadcast for the whole batch; each log stream reads the block
  // itself. A client that registers after this broadcast still gets the
  // batch: it was stored before, so the client's snapshot holds it.
  bl_.BroadcastDeferred(std::move(block));
}

void Logger::print(const std::vector<Entry>& batch) {
  // Each output gets the batch's lines in one write.
  const auto write_lines = [&](auto append_line) {
    line_.clear();
    line_ends_.clear();
    for (const Entry& entry : batch) {
      // Alerts are for whoever is watching right now: no backlog, no lines.
      if (entry.category == ::Log_Category_Alert) continue;
      append_line(entry);
      line_ends_.push_back(line_.size());
    }
  };
  if (stdout_) {
    const bool with_time = stdout_time_.load(std::memory_order_relaxed);
    write_lines([&](const Entry& e) { formatter_.AppendStdoutLine(line_, e, with_time); });
    echo();
  }
  if (file_) {
    write_lines([&](const Entry& e) { formatter_.AppendFileLine(line_, e); });
    writeAll(file_, {line_.data(), line_.size()});
  }
}

void Logger::echo() {
  const std::size_t dropped = echo_->Write({line_.data(), line_.size()}, line_ends_);
  if (dropped > 0) {
    // One notice when lines begin to go missing, not one per line.
    if (echo_dropped_ == 0) {
      notices_.emplace_back(::Log_Level_Warn,
                            "标准输出无法及时写入, 部分日志行未输出到标准输出 (日志文件与日志流不受影响)");
    }
    echo_dropped_ += dropped;
  } else if (echo_dropped_ > 0 && echo_->Idle() && !echo_->Gone()) {
    notices_.emplace_back(::Log_Level_Info,
                          fmt::format("标准输出已恢复, 期间有 {} 行日志未输出到标准输出", echo_dropped_));
    echo_dropped_ = 0;
  }
}

void Logger::handleNotices() {
  // A notice's own line may start a notice in turn; each kind comes once
  // per spell of dropping, so this ends.
  while (!notices_.empty()) {
    RecordBatch batch;
    for (auto& [level, text] : std::exchange(notices_, {})) {
      batch.records.push_back(
          QueuedRecord{::Log_Category_Service, level, nowSeconds(), kNoticeSource.size(), text.size()});
      batch.text.append(kNoticeSource).append(text);
    }
    handleBatch(batch);
  }
}

void Logger::store(const std::shared_ptr<const Block>& block) {
  if (capacity_ == 0) return;
  // One lock for the whole batch. Each slot shares the block.
  std::unique_lock lk(buf_mu_);
  for (const Entry& entry : block->entries) {
    if (entry.category == ::Log_Category_Alert) continue;
    if (ring_.size() < capacity_) {
      ring_.emplace_back(block, &entry);
      continue;
    }
    ring_[next_] = EntryPtr(block, &entry);
    if (++next_ == ring_.size()) next_ = 0;
  }
}

void Logger::retryEcho() {
  // Lines that waited for standard output get another chance.
  if (echo_ && !echo_->Idle()) {
    line_.clear();
    line_ends_.clear();
    echo();
  }
}

void Logger::finish() {
  bl_.Close();
  // What was logged just before the stop still reaches the backlog, standard
  // output and the file; with the streams closed nothing can hold this up.
  RecordBatch rest = ch_.Rest();
  handleBatch(rest);
  handleNotices();
  if (echo_dropped_ > 0) {
    notices_.emplace_back(::Log_Level_Info, fmt::format("共有 {} 行日志未输出到标准输出", echo_dropped_));
    handleNotices();
  }
  const std::int64_t now = nowSeconds();
  if (stdout_) {
    const std::string stop = StopLine(now, stdout_time_.load(std::memory_order_relaxed));
    line_ends_.assign(1, stop.size());
    (void)echo_->Write(stop, line_ends_);
    // The last lines get a moment, never more, for a reader that is slow.
    echo_->Drain(std::chrono::milliseconds(500));
  }
  if (file_) {
    writeAll(file_, StopLine(now, true));
    std::fclose(file_);
    file_ = nullptr;
  }
}

void Logger::Stop() {
  ch_.Close();
  std::lock_guard lk(stop_mu_);
  if (task_.joinable()) task_.join();
}

void Logger::Clear() {
  // Fixed texts: the entry can view them where they are.
  auto cleared = std::make_shared<const Entry>(
      Entry{::Log_Category_Service, ::Log_Level_Info, nowSeconds(), "Logger", "日志已清空"});
  // Without a backlog there is nothing to clear and nowhere to hold the notice.
  if (capacity_ == 0) return;
  std::unique_lock lk(buf_mu_);
  ring_.clear();
  ring_.push_back(std::move(cleared));
  next_ = 0;
}

std::vector<Logger::EntryPtr> Logger::copyBacklog() {
  std::vector<EntryPtr> backlog;
  // Copied out so that a slow client does not hold up the logging task.
  std::shared_lock lk(buf_mu_);
  backlog.reserve(ring_.size());
  for (std::size_t i = 0; i < ring_.size(); ++i) {
    const EntryPtr& slot = ring_[(next_ + i) % ring_.size()];
    if (slot) backlog.push_back(slot);
  }
  return backlog;
}

util::Error Logger::sendBacklog(util::Sendable<Record>& subscriber) {
  for (const EntryPtr& entry : copyBacklog()) {
    if (util::Error err = subscriber.Send(ToMessage(*entry))) return err;
  }
  return util::Error();
}

std::vector<Record> Logger::Backlog() {
  std::vector<Record> out;
  const std::vector<EntryPtr> backlog = copyBacklog();
  out.reserve(backlog.size());
  for (const EntryPtr& entry : backlog) out.push_back(ToMessage(*entry));
  return out;
}

util::Error InitLogger(const Settings& settings, Options options) {
  std::lock_guard lk(g_init_mu);
  if (g_logger.load()) return util::Error::New("logger already initialized");
  util::Result<std::unique_ptr<Logger>> logger = Logger::Create(settings, std::move(options));
  if (!logger) return logger.Err();
  g_logger.store(logger->release());
  return util::Error();
}

Logger* Default() { return g_logger.load(std::memory_order_acquire); }

void SetStdoutTime(bool with_time) {
  if (Logger* l = Default()) l->SetStdoutTime(with_time);
}

}  // namespace tunlab::log
