// The updater: asks the service for update tasks on its interval or when a
// client asks, downloads the offered files into the update directory with
// their size and MD5 checked, keeps the update state that clients stream,
// and removes leftover update files. Applying a ready update is the confirm
// handler's (StartUpdate).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.h"
#include "config/config.h"
#include "grpc_service.pb.h"
#include "log/logger.h"
#include "update/task.h"
#include "util/done.h"
#include "util/task_group.h"
#include "util/wait_group.h"

namespace tunlab::service {

struct UpdaterHooks {
  // Tells the state-stream clients about the current state.
  std::function<void()> broadcast;
  // The installed frpc version, empty while it is not known.
  std::function<std::string()> frpc_version;
  // A check found updates: their names and versions.
  std::function<void(std::string)> update_available;
};

class Updater {
 public:
  Updater(config::Config& cfg, api::API& api, UpdaterHooks hooks);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // From the main loop about once a minute: starts a check on a task of its
  // own when one is due.
  void Tick();
  // One check; returns once it is made and a download, if any, has started.
  void CheckUpdate();
  ::SoftwareUpdate State();
  // Sets the status, clears the progress and the update page, and cancels a
  // running download. Returns the count of resets so far, this one included.
  std::uint64_t ResetState(::SoftwareUpdate_Status status);
  // Waits until the download task, if any, has ended.
  void WaitDownload() { wg_.Wait(); }
  // Waits until every check and download started so far has ended.
  void WaitTasks() { tasks_.Wait(); }
  // Deletes leftover update files except those `keep` answers yes for.
  void CleanupUpdateFiles(const std::function<bool(std::string_view)>& keep = {});
  bool Downloading() const { return downloading_.load() == 1; }
  void SetFrpcVersion(const std::string& version);

  // What the confirm handler reads under the updater's lock.
  struct Ready {
    ::SoftwareUpdate_Status status = ::SoftwareUpdate_Status_NoUpdate;
    std::string update_url;
    std::vector<update::UpdateTask> tasks;
  };
  Ready ReadyState();

  // The stop sequence: the state goes back to NoUpdate, a check in flight is
  // cut short and every task of the updater has ended on return.
  void Stop();

 private:
  std::map<std::string, std::string> components();
  void startDownload(std::vector<update::UpdateTask> tasks);
  void downloadTask(const std::shared_ptr<util::Done>& ctx, const std::vector<update::UpdateTask>& tasks);
  void downloadUpdate(const util::Done& ctx, const std::vector<update::UpdateTask>& tasks);
  // One task's file, whose MD5 text decodes to `md5`; false after a failure
  // (logged, state reset to Failed).
  bool downloadFile(const util::Done& ctx, const update::UpdateTask& t, const util::Bytes& md5);
  void fail(log::Level level, const std::string& message);
  void addCompleted(std::uint64_t n);

  config::Config& cfg_;
  api::API& api_;
  const UpdaterHooks hooks_;
  log::LoggerSourced log_{"Updater"};

  std::mutex check_mu_;   // one check at a time; taken before mu_, never under it
  std::shared_mutex mu_;  // state_, cancelDl_, readyTasks_, resets_
  ::SoftwareUpdate state_;
  std::uint64_t resets_ = 0;
  std::shared_ptr<util::Done> cancelDl_;
  std::vector<update::UpdateTask> readyTasks_;

  std::atomic<std::uint32_t> downloading_{0};
  std::atomic<bool> checking_{false};  // a check started by Tick is running
  bool check_refused_ = false;         // Tick's last check found no thread; Tick's own
  util::WaitGroup wg_;
  util::Done stop_;  // cuts a check's request short at stop
  util::TaskGroup tasks_;
};

}  // namespace tunlab::service
