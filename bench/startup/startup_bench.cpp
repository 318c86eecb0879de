// Start-up as a user sees it, for whole processes of the built executable:
//
//   build/bench/startup [runs] [baseline]     (default 10 runs)
//
// `-v` from exec to exit, and the daemon from exec to its first answer on the
// control socket (a ClearLog call, retried until it succeeds), each the
// median of `runs` starts. The daemon runs without an access key, so no
// network call is involved, in one working directory that a first start has
// set up (its configuration and Web UI certificate, made once per install),
// with the Web UI on a free port. The last start is left idle for a second
// and its thread count and private dirty memory are read from /proc.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "grpc_service.grpc.pb.h"
#include "testing/ports.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env_extra) {
  std::vector<char*> argv;
  argv.reserve(args.size());
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_store(env_extra);
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  std::vector<char*> envp;
  envp.reserve(env_store.size());
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int waitExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double versionMs(const std::string& binary) {
  const auto t0 = Clock::now();
  const int status = waitExit(spawn({binary, "-v"}, {}));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "startup: -v ended with status %d\n", status);
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Idle {
  long threads = -1;
  long private_dirty_kb = -1;
};

// The first number after `key` in a /proc file of the process.
long procField(pid_t pid, const char* file, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  }
  return -1;
}

double firstAnswerMs(const std::string& binary, const std::filesystem::path& dir, Idle* idle = nullptr) {
  const std::string sock = (dir / "control.sock").string();
  std::vector<std::string> args = {binary, "--daemon"};
  if (::geteuid() == 0) args.emplace_back("--force-root");
  const auto t0 = Clock::now();
  const pid_t pid = spawn(args, {"TUNLAB_SERVICE_WD=" + dir.string(), "TUNLAB_SERVICE_SOCK=" + sock,
                                 "TUNLAB_SERVICE_LOCK=", "TUNLAB_API_ENDPOINTS=http://127.0.0.1:9/"});
  double took = -1;
  while (Clock::now() - t0 < 10s) {
    if (!std::filesystem::exists(sock)) {
      ::usleep(200);
      continue;
    }
    auto channel = grpc::CreateChannel("unix:" + sock, grpc::InsecureChannelCredentials());
    auto stub = ::TunlabService::NewStub(channel);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 200ms);
    ::Empty req, resp;
    if (stub->ClearLog(&ctx, req, &resp).ok()) {
      took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      break;
    }
  }
  if (idle != nullptr && took >= 0) {
    std::this_thread::sleep_for(1s);  // past the start-up's short-lived work
    idle->threads = procField(pid, "status", "Threads:");
    idle->private_dirty_kb = procField(pid, "smaps_rollup", "Private_Dirty:");
  }
  ::kill(pid, SIGTERM);
  waitExit(pid);
  if (took < 0) {
    std::fprintf(stderr, "startup: the daemon did not answer within 10 s\n");
    std::exit(1);
  }
  return took;
}

// One executable's figures; its working directory is set up by a first
// start and keeps the Web UI on a free port.
struct Subject {
  explicit Subject(std::string path) : binary(std::move(path)), dir("tl-start") {
    (void)firstAnswerMs(binary, dir.Path());
    const auto config = dir.Path() / "config.json";
    auto cfg = nlohmann::json::parse(std::ifstream(config));
    cfg["webui_port"] = tunlab::testing::FreePort();
    std::ofstream(config) << cfg.dump(4);
  }
  void Print(const char* name, int runs) const {
    std::printf("startup: %s (%s), median of %d\n", name, binary.c_str(), runs);
    std::printf("  -v, exec to exit                       %8.2f ms   (goal < 5)\n", median(version));
    std::printf("  daemon, exec to first control answer   %8.2f ms   (goal < 30)\n", median(answer));
    std::printf("  idle daemon: threads                   %8ld      (goal <= 12; %ld cores online)\n", idle.threads,
                ::sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("  idle daemon: private dirty memory      %8.2f MB   (goal < 5)\n", idle.private_dirty_kb / 1024.0);
  }
  std::string binary;
  tunlab::testing::TempDir dir;
  std::vector<double> version, answer;
  Idle idle;
};

}  // namespace

// build/bench/startup [runs] [baseline executable]: with a baseline (e.g. a
// copy of an older build), both are started in turn, run by run, so that
// both see the same load.
int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  std::vector<std::unique_ptr<Subject>> subjects;
  subjects.push_back(std::make_unique<Subject>(TUNLAB_BINARY));
  if (argc > 2) subjects.push_back(std::make_unique<Subject>(argv[2]));
  for (int i = 0; i < runs; ++i) {
    for (auto& s : subjects) s->version.push_back(versionMs(s->binary));
  }
  for (int i = 0; i < runs; ++i) {
    for (auto& s : subjects) {
      s->answer.push_back(firstAnswerMs(s->binary, s->dir.Path(), i + 1 == runs ? &s->idle : nullptr));
    }
  }
  subjects[0]->Print("this build", runs);
  if (subjects.size() > 1) subjects[1]->Print("baseline", runs);
  return 0;
}
