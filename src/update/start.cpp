// The update as the confirming control call runs it: verify everything,
// apply in order, keep the output in the update log.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "build_settings.h"
#include "env/env.h"
#include "log/log_file.h"
#include "update/update.h"
#include "util/fd.h"

namespace tunlab::update {

const util::Error kErrSomethingHappened = util::Error::Sentinel("something happened");

namespace {

// Stops at the first bad task. Taken by mutable reference because Verify stores the decoded
// signature in the task.
util::Error verifyAll(std::vector<std::optional<UpdateTask>>& tasks) {
  for (auto& task : tasks) {
    if (!task) return util::Error::New("更新任务为空");
    if (util::Error err = task->Verify()) {
      return util::Errorf("  更新 {} v{} 签名校验失败: {}", task->Name, task->Version, err);
    }
  }
  return {};
}

// The log is a courtesy to the user; an update does not fail for want of it.
void writeUpdateLog(const std::string& text) {
  const util::UniqueFd fd(::open(env::JoinPath(std::string(log::kLogsDir), "Update.log").c_str(),
                                 O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd) util::WriteAll(fd.Get(), text);
}

}  // namespace

util::Error ApplyUpdate(std::vector<std::optional<UpdateTask>>& tasks, const Output& out, const Installation& inst) {
  if (tasks.empty()) return util::Error::New("更新任务为空");
  Print(out, "校验更新文件...\n");
  if (util::Error err = verifyAll(tasks)) return err;

  Print(out, "执行更新任务...\n");
  bool failed = false;
  for (auto& task : tasks) {
    if (!Apply(*task, out, inst)) {
      failed = true;
      break;
    }
  }
  Print(out, "\n========== 更新操作完成 ==========\n");
  if (!failed) return {};
  Print(out, "\n更新过程中发生错误, 若启动器无法正常使用请到官网下载最新版覆盖安装:\n\t{}\n", build::kDownloadUrl);
  return kErrSomethingHappened;
}

util::Error StartUpdate(std::vector<std::optional<UpdateTask>>& tasks, const Installation& inst) {
  std::string output;
  util::Error err = ApplyUpdate(
      tasks, [&](std::string_view text) { output.append(text); }, inst);
  writeUpdateLog(output);
  if (!err || err.Is(kErrSomethingHappened)) return {};
  return util::Errorf("{}\n{}", err, output);
}

void FindUpdateComponents(std::map<std::string, std::string>& components) {
  const char* value = std::getenv("TUNLAB_UPDATE_OVERRIDE");
  if (!value || !*value) return;
  const std::string name = value;
  // With the override "x", {"tunlab-service": "1.2", "frpc": "0.5"} becomes {"x": "1.2", "x-frpc":
  // "0.5"}. A component missing from the map is inserted with an empty version, so both new names
  // always exist afterwards.
  components[name] = components["tunlab-service"];
  components[name + "-frpc"] = components["frpc"];
  components.erase("tunlab-service");
  components.erase("frpc");
}

}  // namespace tunlab::update
