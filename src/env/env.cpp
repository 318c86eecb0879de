// Working directory, container detection, lock and socket paths.
#include "env/env.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace tunlab::env {
namespace {

// Works out the process's paths from environment variables and the executable's location, then
// enters the working directory. Init gathers the real process's inputs and passes them to Resolve,
// which does the computing and returns a complete value or an error. This variable is assigned
// only on success, so until then Get returns the defaults. Because Resolve changes the current
// directory, the order of its steps matters.
Environment g_env;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string nonEmpty(const Inputs& in, const char* name) {
  const char* v = in.getenv(name);
  return v ? std::string(v) : std::string();
}

bool detectDocker(const Inputs& in) {
  if (const char* v = in.getenv("TUNLAB_SERVICE_DOCKER")) {
    const std::string s = lower(v);
    return s == "1" || s == "true";
  }
  return in.exists("/.dockerenv") || in.exists("/run/.containerenv");
}

util::Result<std::string> workingDirFrom(const Inputs& in) {
  if (auto wd = nonEmpty(in, "TUNLAB_SERVICE_WD"); !wd.empty()) return wd;
  std::string base = nonEmpty(in, "XDG_CONFIG_HOME");
  if (base.empty()) {
    const std::string home = nonEmpty(in, "HOME");
    if (home.empty()) {
      return util::Error::New(
          "can't figure out working directory, please set TUNLAB_SERVICE_WD, XDG_CONFIG_HOME or HOME");
    }
    base = JoinPath(home, ".config");
  }
  return JoinPath(base, "tunlab-service");
}

util::Error mkdirAll(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return util::Errorf("mkdir {}: {}", dir, ec.message());
  return {};
}

}  // namespace

std::string CleanPath(const std::string& p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." removes the previous element if there is a real one. At the root it is dropped, in a
      // relative path it is kept: "/a/../../b" becomes "/b", but "a/../../b" becomes "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(const std::string& a, const std::string& b) {
  // Joining an empty a with "/" would turn a relative b into an absolute path.
  if (a.empty()) return b.empty() ? "" : CleanPath(b);
  return CleanPath(a + "/" + b);
}

util::Result<Environment> Resolve(const Inputs& in) {
  Environment e;
  e.pid = in.pid;
  if (in.executable_path.empty()) {
    return util::Error::New("failed to get executable path: readlink /proc/self/exe: no such file");
  }
  e.executable_path = in.executable_path;
  e.executable_dir = std::filesystem::path(e.executable_path).parent_path().string();
  if (e.executable_dir.empty()) e.executable_dir = ".";
  e.frpc_path = JoinPath(e.executable_dir, "frpc");
  e.in_docker = detectDocker(in);

  auto wd = workingDirFrom(in);
  if (!wd) return wd.Err();
  e.working_dir = *wd;
  if (auto err = mkdirAll(e.working_dir)) {
    return util::Errorf("failed to create working directory: {}", err);
  }
  std::error_code ec;
  e.working_dir_path = CleanPath(std::filesystem::absolute(e.working_dir, ec).string());
  if (ec) return util::Errorf("failed to enter working directory [{}]: {}", e.working_dir, ec.message());
  if (::chdir(e.working_dir.c_str()) != 0) {
    return util::Errorf("failed to enter working directory [{}]: chdir {}: {}", e.working_dir, e.working_dir,
                        std::strerror(errno));
  }

  if (const char* lock = in.getenv("TUNLAB_SERVICE_LOCK")) {
    e.lock_path = lock;
  } else {
    e.lock_path = JoinPath(e.working_dir_path, "lock.pid");
  }
  if (const char* sock = in.getenv("TUNLAB_SERVICE_SOCK")) e.socket_path = sock;
  if (auto frpc = nonEmpty(in, "TUNLAB_FRPC_PATH"); !frpc.empty()) e.frpc_path = frpc;
  return e;
}

util::Error Init() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  Inputs in;
  in.pid = static_cast<int>(::getpid());
  // A failed link read becomes an empty path, which Resolve reports as an error.
  in.executable_path = ec ? std::string() : exe.string();
  in.getenv = [](const char* name) -> const char* { return std::getenv(name); };
  in.exists = [](const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  };
  auto r = Resolve(in);
  if (!r) return r.Err();
  g_env = std::move(*r);
  return {};
}

const Environment& Get() { return g_env; }

}  // namespace tunlab::env
