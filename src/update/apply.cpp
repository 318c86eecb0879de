// Carrying out one task by its type: replace a file, run a program, unpack
// an archive. Every step reports on the output, since the update log is all
// the user sees of it.
#include <memory>
#include <string_view>
#include <vector>

#include "env/env.h"
#include "update/streams.h"
#include "update/unzip.h"
#include "update/update.h"
#include "util/process.h"

namespace tunlab::update {

namespace {

constexpr std::string_view kArgumentSeparator = "__ARGUMENT_SEPARATOR__";

std::string resolveTarget(const std::string& target, const Installation& inst) {
  // Always the frpc beside us, even when another frpc is configured to run.
  if (target == "__frpc__") return env::JoinPath(inst.executable_dir, "frpc");
  if (target == "__self__") return inst.executable_path;
  return target;
}

// An empty text is one empty argument, like any text without a separator.
std::vector<std::string> splitArguments(std::string_view target) {
  std::vector<std::string> args;
  for (;;) {
    const auto at = target.find(kArgumentSeparator);
    args.emplace_back(target.substr(0, at));
    if (at == std::string_view::npos) return args;
    target.remove_prefix(at + kArgumentSeparator.size());
  }
}

// The last line of a step: the failure after `failure_prefix`, or success.
bool reportOutcome(const Output& out, const util::Error& err, std::string_view failure_prefix) {
  if (err) {
    Print(out, "{}{}\n", failure_prefix, err);
    return false;
  }
  Print(out, "     + 操作成功完成");
  return true;
}

bool applyBin(UpdateTask& task, const Output& out, const Installation& inst) {
  Print(out, "{} v{}:\n", task.Name, task.Version);
  const std::string source = task.SourcePath();
  auto file = FileReader::Open(source);
  if (!file) {
    Print(out, "     更新 {} v{} 文件读取失败: {}", task.Name, task.Version, file.Err());
    return false;
  }
  task.Target = resolveTarget(task.Target, inst);
  Print(out, "  => 更新文件 {} => {} ...\n", source, task.Target);

  std::istream raw(file->get());
  std::unique_ptr<GzipReader> gz;
  if (task.Type == "bin-gzip") {
    auto opened = GzipReader::Open(raw);
    if (!opened) {
      Print(out, "     更新 {} v{} Gzip 解压失败: {}", task.Name, task.Version, opened.Err());
      return false;
    }
    gz = std::move(*opened);
  }
  std::istream content(gz ? static_cast<std::streambuf*>(gz.get()) : file->get());
  return reportOutcome(out, UpdateFile(task.Target, content), "     - ");
}

util::Error runProgram(const std::string& path, std::vector<std::string> args) {
  util::SpawnOptions options;
  options.path = path;
  options.args = std::move(args);
  auto child = util::ChildProcess::Start(options);
  if (!child) return child.Err();
  const int code = (*child)->Wait();
  if (code == 0) return {};
  if (code < 0) return util::Error::New("terminated by a signal");
  return util::Errorf("exit status {}", code);
}

bool applyExe(const UpdateTask& task, const Output& out) {
  const std::string source = task.SourcePath();
  Print(out, "执行更新任务 {} v{}:\n  => 运行 {}\n", task.Name, task.Version, source);
  return reportOutcome(out, runProgram(source, splitArguments(task.Target)), "     - 失败: ");
}

bool applyZip(const UpdateTask& task, const Output& out, const Installation& inst) {
  const std::string source = task.SourcePath();
  Print(out, "执行更新任务 {} v{}:\n  => 解压 {}\n", task.Name, task.Version, source);
  return Unzip(source, env::JoinPath(inst.executable_dir, task.Target), out);
}

}  // namespace

Installation Installation::Current() { return {env::ExecutablePath(), env::ExecutableDir()}; }

bool Apply(UpdateTask& task, const Output& out, const Installation& inst) {
  if (task.Type == "bin" || task.Type == "bin-gzip") return applyBin(task, out, inst);
  if (task.Type == "exe") return applyExe(task, out);
  if (task.Type == "zip") return applyZip(task, out, inst);
  // Types this daemon does not know succeed without doing anything.
  return true;
}

}  // namespace tunlab::update
