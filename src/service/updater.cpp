// Update checks, downloads and the update state.
#include "service/updater.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>

#include "metrics/counters.h"
#include "service/service_config.h"
#include "update/update.h"
#include "util/crypto.h"
#include "util/fd.h"
#include "util/helpers.h"
#include "util/version.h"

namespace tunlab::service {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCanceled = "更新下载已取消";

// Wall-clock seconds, comparable with the last-check time held in the configuration.
std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Incremental MD5 of a download or a file on disk.
class Md5 {
 public:
  Md5() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_md5(), nullptr); }
  void Add(std::string_view data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }
  // Finishes the digest, so call it once and add nothing afterwards. The buffer starts at the
  // largest size of any digest and shrinks to the 16 bytes of an MD5.
  util::Bytes Sum() {
    util::Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), out.data(), &n);
    out.resize(n);
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// The MD5 of a whole file; empty when it cannot be read.
util::Bytes fileMd5(const std::string& path) {
  const util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  Md5 h;
  char buf[65536];
  ssize_t n = 0;
  while ((n = ::read(fd.Get(), buf, sizeof buf)) > 0) h.Add(std::string_view(buf, static_cast<std::size_t>(n)));
  return n < 0 ? util::Bytes() : h.Sum();
}

// "2024-05-01": a release time in the local time zone.
std::string releaseDate(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::string releaseNote(const update::UpdateTask& t) {
  if (t.Note.empty()) return fmt::format("{} v{} ({})\n - 暂无更新详情", t.Name, t.Version, releaseDate(t.Time));
  return fmt::format("{} v{} ({})\n{}", t.Name, t.Version, releaseDate(t.Time), t.Note);
}

// What an update_available hook is told: "frpc v0.52.0, tunlab-service v3.2.0".
std::string offerText(const std::vector<update::UpdateTask>& tasks) {
  std::string out;
  for (const auto& t : tasks) out += fmt::format("{}{} v{}", out.empty() ? "" : ", ", t.Name, t.Version);
  return out;
}

// Names the clean-up may delete: downloads (32 hex digits, with ".exe" on
// other platforms) and the files an updater of other builds leaves.
bool isCandidate(std::string_view name) {
  // Only the length is tested for downloads: 32 characters, or 36 with the four of ".exe".
  return name.size() == 32 || (name.size() == 36 && name.ends_with(".exe")) || name == "update.exe" ||
         name == "tasks.json";
}

// The sink of one download: the status and announced size are checked before
// the file is made, a body longer than the task's size is refused, and every
// piece is written, checked for cancellation, counted and hashed.
class UpdateWriter final : public api::BodySink {
 public:
  // The task and the cancel signal are held by reference and must outlive the writer.
  UpdateWriter(const update::UpdateTask& t, std::string path, const util::Done& ctx,
               std::function<void(std::uint64_t)> cb)
      : task_(t), path_(std::move(path)), c_(ctx), cb_(std::move(cb)) {}
  ~UpdateWriter() override { Close(); }

  util::Error Start(int status, const std::string& status_text, std::int64_t content_length) override {
    if (status != 200) return util::Error::New(status_text);
    if (content_length > 0 && content_length != static_cast<std::int64_t>(task_.Size)) {
      return util::Errorf("文件大小不匹配 ({} != {})", task_.Size, content_length);
    }
    w_.Reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
    if (!w_) return util::Errorf("open {}: {}", path_, util::ErrnoText(errno));
    ::fchmod(w_.Get(), 0755);  // whatever the umask
    created_ = true;
    return {};
  }

  util::Error Write(std::string_view piece) override {
    if (written_ + piece.size() > task_.Size) {
      return util::Errorf("文件大小不匹配 ({} < {})", task_.Size, written_ + piece.size());
    }
    if (const int err = util::WriteAll(w_.Get(), piece)) {
      return util::Errorf("write {}: {}", path_, util::ErrnoText(err));
    }
    if (c_.IsClosed()) return util::Error::New(std::string(kCanceled));
    written_ += piece.size();
    cb_(piece.size());
    h_.Add(piece);
    return {};
  }

  bool Created() const { return created_; }
  void Close() { w_.Reset(); }
  util::Bytes Digest() { return h_.Sum(); }

 private:
  const update::UpdateTask& task_;
  const std::string path_;
  const util::Done& c_;
  const std::function<void(std::uint64_t)> cb_;
  util::UniqueFd w_;
  bool created_ = false;  // the file was made, so a failure must remove it
  std::uint64_t written_ = 0;
  Md5 h_;
};

}  // namespace

Updater::Updater(config::Config& cfg, api::API& api, UpdaterHooks hooks)
    : cfg_(cfg), api_(api), hooks_(std::move(hooks)) {
  state_.set_service_version(std::string(util::BuildVersion()));
  state_.set_status(::SoftwareUpdate_Status_NoUpdate);
  // With checks switched off CheckUpdate returns at once and would not clean up, so leftovers are
  // removed here.
  if (cfg_.GetUpdateInterval() <= 0) CleanupUpdateFiles();
}

Updater::~Updater() { Stop(); }

void Updater::Stop() {
  // The order matters. CheckUpdate holds mu_ during its request, so the stop signal must first cut
  // that short before ResetState can take the lock. ResetState then cancels a download that check
  // may have started, and only then can the wait for the tasks end soon.
  stop_.Close();
  ResetState(::SoftwareUpdate_Status_NoUpdate);
  tasks_.Wait();
}

// ---- checks ----

void Updater::Tick() {
  if (stop_.IsClosed()) return;
  std::int64_t interval = 0;
  std::int64_t last = 0;
  {
    std::shared_lock lk(cfg_.Mutex());
    interval = cfg_.UpdateInterval;
    last = cfg_.UpdateLastCheck;
  }
  if (interval < 1 || unixNow() - last < interval) return;
  // A check that has not yet marked its start would otherwise be doubled.
  if (checking_.exchange(true)) return;
  util::Error refused = tasks_.Go([this] {
    CheckUpdate();
    checking_.store(false);
  });
  if (!refused) {
    check_refused_ = false;
    return;
  }
  // Tried again next tick; one line for a run of refusals.
  checking_.store(false);
  if (!std::exchange(check_refused_, true)) log_.Error("更新检查失败: {}", refused);
}

std::map<std::string, std::string> Updater::components() {
  std::map<std::string, std::string> out{{"tunlab-service", std::string(util::BuildVersion())}};
  if (hooks_.frpc_version) {
    // An unknown frpc version leaves the entry out instead of reporting an empty one.
    if (std::string v = hooks_.frpc_version(); !v.empty()) out["frpc"] = std::move(v);
  }
  update::FindUpdateComponents(out);
  return out;
}

// Checks are serialised by checkMu_ alone: the state lock is held only to
// read and apply, never across the request, so State() and the state
// streams' snapshots do not wait for the network.
void Updater::CheckUpdate() {
  if (cfg_.GetUpdateInterval() < 1) return;
  std::lock_guard checking(check_mu_);
  std::string channel;
  if (util::Error err = cfg_.Mutate([&](config::Config& c) {
        c.UpdateLastCheck = unixNow();
        channel = c.UpdateChannel;
      })) {
    LogSaveError(err);
  }
  const std::uint64_t resets = ResetState(::SoftwareUpdate_Status_NoUpdate);
  wg_.Wait();
  // Read before the updater's lock: the configuration's lock is taken
  // outside it (UpdateConfig resets the updater while holding it).
  const auto comps = components();

  if (stop_.IsClosed()) return;  // the stop has reset the state already
  auto tasks = api_.CheckUpdate(comps, channel, &stop_);

  std::unique_lock lk(mu_);
  // A reset while the request ran (the stop, or updates turned off) has the
  // last word: the answer came for a state that no longer holds.
  if (stop_.IsClosed() || resets_ != resets) return;
  if (!tasks) {
    state_.set_status(::SoftwareUpdate_Status_Failed);
    log_.Error("更新检查失败: {}", tasks.Err());
  } else if (!tasks->empty()) {
    log_.Info("获取到 {} 个更新任务", tasks->size());
    if (hooks_.update_available) hooks_.update_available(offerText(*tasks));
    std::error_code ec;
    fs::create_directories(update::kUpdateDir, ec);
    if (!ec) fs::permissions(update::kUpdateDir, fs::perms(0755), ec);
    if (ec) {
      log_.Error("无法创建更新目录: {}", ec.message());
    } else {
      startDownload(std::move(*tasks));
    }
  }
  const bool downloading = state_.status() == ::SoftwareUpdate_Status_Downloading;
  lk.unlock();
  if (!downloading) CleanupUpdateFiles();
  if (hooks_.broadcast) hooks_.broadcast();
}

// Under mu_, with the offered tasks.
void Updater::startDownload(std::vector<update::UpdateTask> tasks) {
  state_.set_status(::SoftwareUpdate_Status_Downloading);
  std::uint64_t total = state_.download_total();
  for (const auto& t : tasks) total += t.Size;
  state_.set_download_total(total);
  if (downloading_.exchange(1) == 1) {
    log_.Warn("更新下载请求冲突");
    return;
  }
  auto ctx = std::make_shared<util::Done>();
  cancelDl_ = ctx;
  wg_.Add();
  if (util::Error err = tasks_.Go([this, ctx, tasks = std::move(tasks)] { downloadTask(ctx, tasks); })) {
    wg_.Done();
    downloading_.store(0);
    state_.set_status(::SoftwareUpdate_Status_Failed);
    log_.Error("更新下载失败: {}", err);
  }
}

// ---- state ----

::SoftwareUpdate Updater::State() {
  std::shared_lock lk(mu_);
  return state_;
}

Updater::Ready Updater::ReadyState() {
  std::shared_lock lk(mu_);
  // One lock covers all three values. ResetState leaves readyTasks_ as it was, so a filled list
  // alone does not mean an update is ready.
  return Ready{state_.status(), state_.update_url(), readyTasks_};
}

std::uint64_t Updater::ResetState(::SoftwareUpdate_Status status) {
  std::lock_guard lk(mu_);
  ++resets_;
  state_.set_status(status);
  state_.set_download_total(0);
  state_.set_download_completed(0);
  state_.clear_update_url();
  if (cancelDl_) {
    cancelDl_->Close();
    cancelDl_.reset();
  }
  return resets_;
}

void Updater::SetFrpcVersion(const std::string& version) {
  std::lock_guard lk(mu_);
  state_.set_frpc_version(version);
}

void Updater::addCompleted(std::uint64_t n) {
  std::lock_guard lk(mu_);
  state_.set_download_completed(state_.download_completed() + n);
}

// ---- downloads ----

void Updater::downloadTask(const std::shared_ptr<util::Done>& ctx, const std::vector<update::UpdateTask>& tasks) {
  downloadUpdate(*ctx, tasks);
  metrics::CountUpdateDownload(ctx->IsClosed()                                     ? metrics::DownloadResult::kCanceled
                               : State().status() == ::SoftwareUpdate_Status_Ready ? metrics::DownloadResult::kOk
                                                                                   : metrics::DownloadResult::kFailed);
  downloading_.store(0);
  {
    std::lock_guard lk(mu_);
    if (cancelDl_ == ctx) cancelDl_.reset();
    ctx->Close();
  }
  wg_.Done();
  if (hooks_.broadcast) hooks_.broadcast();
}

// Takes mu_ through ResetState, so the caller must not hold it.
void Updater::fail(log::Level level, const std::string& message) {
  if (level == ::Log_Level_Warn) {
    log_.Warn(message);
  } else {
    log_.Error(message);
  }
  ResetState(::SoftwareUpdate_Status_Failed);
}

void Updater::downloadUpdate(const util::Done& ctx, const std::vector<update::UpdateTask>& tasks) {
  std::vector<std::string> notes;
  std::set<std::string> names;
  for (const update::UpdateTask& t : tasks) {
    // A task to be opened by the user ends the whole run: later tasks are not looked at, and files
    // already fetched for earlier ones are deleted.
    if (t.Type == "url-open") {
      {
        std::lock_guard lk(mu_);
        state_.set_release_note(t.Note);
        state_.set_update_url(t.Url);
        state_.set_status(::SoftwareUpdate_Status_Ready);
      }
      CleanupUpdateFiles();
      log_.Info("更新准备完成: 需要用户手动更新");
      return;
    }
    notes.push_back(releaseNote(t));
    // Files are kept by MD5 text: the final clean-up compares the names in the directory with this
    // set.
    names.insert(t.Md5);
    if (t.Type != "bin" && t.Type != "zip" && t.Type != "exe") {
      return fail(::Log_Level_Warn, fmt::format("无法解析更新数据: {} v{} 未知更新类型 {}", t.Name, t.Version, t.Type));
    }
    // A size of zero counts as missing.
    if (t.Url.empty() || t.Md5.empty() || t.Signature.empty() || t.Target.empty() || t.Size == 0) {
      return fail(::Log_Level_Warn, fmt::format("无法解析更新数据: {} v{} 缺少下载信息", t.Name, t.Version));
    }
    auto md5 = t.ParseMD5();
    if (!md5) return fail(::Log_Level_Warn, fmt::format("无法解析更新数据: {} v{} {}", t.Name, t.Version, md5.Err()));
    // downloadFile has already logged the failure and set the state. Files of earlier tasks stay
    // on disk, where a later run can reuse them.
    if (!downloadFile(ctx, t, *md5)) return;
  }
  CleanupUpdateFiles([&](std::string_view name) { return names.contains(std::string(name)); });
  {
    std::lock_guard lk(mu_);
    std::string joined;
    for (const auto& n : notes) joined += (joined.empty() ? "" : "\n\n") + n;
    state_.set_release_note(joined);
    // Set together with readyTasks_ under one lock, so ReadyState cannot pair this status with the
    // previous list.
    state_.set_status(::SoftwareUpdate_Status_Ready);
    readyTasks_ = tasks;
  }
  log_.Info("更新准备完成");
}

bool Updater::downloadFile(const util::Done& ctx, const update::UpdateTask& t, const util::Bytes& md5) {
  const std::string path = t.SourcePath();
  if (fs::is_regular_file(path) && fileMd5(path) == md5) {
    addCompleted(t.Size);
    return true;
  }
  log_.Info("开始下载更新 {} v{} [{}], {}...", t.Name, t.Version, t.Url, util::HumanSize(t.Size));
  auto failed = [&](const auto& why) {
    fail(::Log_Level_Error, fmt::format("更新 {} v{} [{}] 下载失败: {}", t.Name, t.Version, t.Url, why));
    return false;
  };
  UpdateWriter w(t, path, ctx, [this](std::uint64_t n) { addCompleted(n); });
  if (util::Error err = api_.Download(&ctx, t.Url, w)) {
    w.Close();
    if (w.Created()) ::unlink(path.c_str());
    return failed(err.Is(api::kErrContextCanceled) ? std::string(kCanceled) : err.Text());
  }
  w.Close();
  if (const util::Bytes got = w.Digest(); got != md5) {
    ::unlink(path.c_str());
    return failed(fmt::format("MD5 校验失败 ({} != {})", t.Md5, util::HexEncode(got)));
  }
  return true;
}

// ---- clean-up ----

void Updater::CleanupUpdateFiles(const std::function<bool(std::string_view)>& keep) {
  std::error_code ec;
  fs::directory_iterator it(update::kUpdateDir, ec);
  if (ec) {
    // A missing directory only means there is nothing to clean.
    if (ec != std::errc::no_such_file_or_directory) log_.Error("无法清理残留更新文件: {}", ec.message());
    return;
  }
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!isCandidate(name) || (keep && keep(name))) continue;
    std::error_code rm;
    if (fs::remove(entry.path(), rm)) {
      log_.Info("清理残留更新文件: {}", name);
    } else {
      // remove also returns false without an error when the file is already gone, hence the fixed
      // text.
      log_.Error("未能清理残留更新文件 [{}]: {}", name, rm ? rm.message() : "no such file or directory");
    }
  }
}

}  // namespace tunlab::service
