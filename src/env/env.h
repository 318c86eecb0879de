// Process-wide values fixed at start-up: who we are, where we live, and which
// files and sockets we use. Read-only once Init has run.
#pragma once

#include <functional>
#include <string>

#include "util/error.h"

namespace tunlab::env {

struct Environment {
  int pid = 0;
  std::string executable_path;
  std::string executable_dir;
  std::string frpc_path;
  bool in_docker = false;
  std::string working_dir;  // as given: for showing
  // The same directory as an absolute path, for opening it or what is in
  // it once the process has entered it (a relative text would then be
  // looked up from inside it).
  std::string working_dir_path;
  std::string lock_path;
  std::string socket_path;
};

// Lets tests describe a process without touching the real one.
struct Inputs {
  int pid = 0;
  std::string executable_path;
  // Returns the variable's value, or nullptr when it is not set.
  std::function<const char*(const char*)> getenv;
  // True when a status query of the path succeeds.
  std::function<bool(const std::string&)> exists;
};

// Computes the values and creates and enters the working directory.
util::Result<Environment> Resolve(const Inputs& in);

// Runs Resolve for this process and publishes the result; called once.
util::Error Init();

const Environment& Get();

// Shorthands for the published values.
inline int Pid() { return Get().pid; }
inline const std::string& ExecutablePath() { return Get().executable_path; }
inline const std::string& ExecutableDir() { return Get().executable_dir; }
inline const std::string& FrpcPath() { return Get().frpc_path; }
inline bool InDocker() { return Get().in_docker; }
inline const std::string& WorkingDir() { return Get().working_dir; }
inline const std::string& WorkingDirPath() { return Get().working_dir_path; }
inline const std::string& LockPath() { return Get().lock_path; }
inline const std::string& SocketPath() { return Get().socket_path; }

// Joins with "/" and cleans the result: no doubled separators, no "."
// components, ".." resolved lexically.
std::string JoinPath(const std::string& a, const std::string& b);
std::string CleanPath(const std::string& p);

}  // namespace tunlab::env
