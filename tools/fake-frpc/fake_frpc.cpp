// A small stand-in for frpc, for tests and the demo. It speaks frpc's side of
// the daemon's interface: "-v" prints a version, "--stdin_config N" reads N
// bytes of configuration, "stop\n" on standard input ends it, report lines go
// to standard error behind a 0x08 byte.
//
// What it does is scripted by lines of the configuration text that start with
// "#fake:" (ordinary configuration lines are ignored), run in order:
//   #fake: report start [message]   type 1 report ({"message": ...})
//   #fake: report fail [message]    type 2 report
//   #fake: report state N           type 4 report ({"state": N})
//   #fake: report raw TEXT          TEXT after the 0x08 byte, as given
//   #fake: traffic                  a type 3 report every --traffic_int ms, growing
//   #fake: sleep MS
//   #fake: exit CODE
//   #fake: stdout TEXT | stderr TEXT
//   #fake: stdout-hex HEX | stderr-hex HEX   a line of the bytes HEX spells
//   #fake: ignore-stop              "stop\n" no longer ends the process
//   #fake: hang                     never end by itself (stop is ignored)
//   #fake: fork-hold MS             start a child that keeps the standard streams
//                                   open for MS (or until --watch's process is gone)
//   #fake: pidfile PATH             write the process id to PATH, for a test that kills it
// "-v" prints FAKE_FRPC_VERSION (default 0.51.0-orvex-10) after sleeping
// FAKE_FRPC_VERSION_DELAY_MS, if set. With "-f" instead of a configuration, the script comes from the environment
// variable FAKE_FRPC_SCRIPT (directives separated by ";"). After the script it
// waits for "stop\n" (or the end of standard input) and exits 0. With
// "--watch PID" it exits when that process is gone; it always exits when its
// parent is gone.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> g_ignore_stop{false};
std::atomic<bool> g_traffic{false};
std::atomic<long> g_traffic_ms{1000};
pid_t g_watch = 0;
std::mutex* g_err_mu = new std::mutex;

void err(const std::string& line) {
  std::lock_guard lk(*g_err_mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

void out(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string jsonText(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// "41ff0a" -> "A\xff\n"; a digit pair that is no hex ends the text.
std::string fromHex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    char* end = nullptr;
    const std::string pair = hex.substr(i, 2);
    const long v = std::strtol(pair.c_str(), &end, 16);
    if (end != pair.c_str() + 2) break;
    out.push_back(static_cast<char>(v));
  }
  return out;
}

void report(int type, const std::string& payload) {
  char head[4];
  std::snprintf(head, sizeof(head), "%02d", type);
  err(std::string("\x08") + head + payload);
}

void trafficLoop() {
  long dl = 0, ul = 0;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(g_traffic_ms.load()));
    if (!g_traffic) continue;
    dl += 1024;
    ul += 512;
    report(3, std::to_string(dl) + "," + std::to_string(ul) + ",1");
  }
}

void run(const std::string& directive) {
  std::istringstream in(directive);
  std::string verb;
  in >> verb;
  std::string rest;
  std::getline(in, rest);
  if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
  if (verb == "report") {
    std::istringstream r(rest);
    std::string kind;
    r >> kind;
    std::string arg;
    std::getline(r, arg);
    if (!arg.empty() && arg.front() == ' ') arg.erase(0, 1);
    if (kind == "start") report(1, arg.empty() ? "{}" : "{\"message\":" + jsonText(arg) + "}");
    if (kind == "fail") report(2, arg.empty() ? "{}" : "{\"message\":" + jsonText(arg) + "}");
    if (kind == "state") report(4, "{\"state\":" + arg + "}");
    if (kind == "raw") err("\x08" + arg);
  } else if (verb == "traffic") {
    g_traffic = true;
  } else if (verb == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(rest.c_str())));
  } else if (verb == "exit") {
    // Not fflush(nullptr): it would wait for stdin's lock, which the reader
    // thread holds while it waits for a line.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(std::atoi(rest.c_str()));
  } else if (verb == "stdout") {
    out(rest);
  } else if (verb == "stderr") {
    err(rest);
  } else if (verb == "stdout-hex") {
    out(fromHex(rest));
  } else if (verb == "stderr-hex") {
    err(fromHex(rest));
  } else if (verb == "fork-hold") {
    std::fflush(stdout);
    std::fflush(stderr);
    const long ms = std::atol(rest.c_str());
    if (::fork() == 0) {
      // Only what is safe after fork in a threaded process: sleeps and kill.
      for (long waited = 0; waited < ms; waited += 100) {
        ::usleep(100 * 1000);
        if (g_watch > 0 && ::kill(g_watch, 0) != 0 && errno == ESRCH) break;
      }
      ::_exit(0);
    }
  } else if (verb == "ignore-stop") {
    g_ignore_stop = true;
  } else if (verb == "pidfile") {
    std::ofstream(rest) << ::getpid();
  } else if (verb == "hang") {
    g_ignore_stop = true;
    for (;;) pause();
  }
}

std::vector<std::string> scriptFrom(const std::string& config) {
  std::vector<std::string> out;
  std::istringstream in(config);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("#fake:", 0) != 0) continue;
    line.erase(0, 6);
    while (!line.empty() && line.front() == ' ') line.erase(0, 1);
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> scriptFromEnv() {
  std::vector<std::string> out;
  const char* s = std::getenv("FAKE_FRPC_SCRIPT");
  if (!s) return out;
  std::istringstream in(s);
  for (std::string d; std::getline(in, d, ';');) {
    while (!d.empty() && d.front() == ' ') d.erase(0, 1);
    if (!d.empty()) out.push_back(d);
  }
  return out;
}

// Ends with the process that started it as well as with the one --watch
// names: a test or daemon killed outright must not leave a fake behind, and a
// killed parent that nobody has collected yet still answers kill(pid, 0).
void watchParent(pid_t parent, pid_t watched) {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (::getppid() != parent) std::_Exit(0);
    if (watched > 0 && ::kill(watched, 0) != 0 && errno == ESRCH) std::_Exit(0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const pid_t parent = ::getppid();
  const char* version = std::getenv("FAKE_FRPC_VERSION");
  if (!version) version = "0.51.0-orvex-10";
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "-v") {
    // Tells a waiting test that a probe has begun.
    if (const char* started = std::getenv("FAKE_FRPC_VERSION_STARTED")) std::ofstream{started};
    if (const char* delay = std::getenv("FAKE_FRPC_VERSION_DELAY_MS")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(delay)));
    }
    out(version);
    return 0;
  }
  long config_len = -1;
  pid_t watch = 0;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--stdin_config") config_len = std::atol(args[i + 1].c_str());
    if (args[i] == "--traffic_int") g_traffic_ms = std::max(10L, std::atol(args[i + 1].c_str()));
    if (args[i] == "--watch") watch = g_watch = static_cast<pid_t>(std::atol(args[i + 1].c_str()));
  }
  std::string config;
  if (config_len > 0) {
    config.resize(static_cast<std::size_t>(config_len));
    std::cin.read(config.data(), config_len);
    config.resize(static_cast<std::size_t>(std::cin.gcount()));
  }
  out(std::string("frpc version: ") + version + " ");
  std::thread(watchParent, parent, watch).detach();
  std::thread(trafficLoop).detach();

  // Standard input is read on its own thread so "stop" works while a script runs.
  std::thread([] {
    for (std::string line; std::getline(std::cin, line);) {
      if (line == "stop" && !g_ignore_stop) {
        out("fake-frpc: stopping");
        std::fflush(nullptr);
        std::_Exit(0);
      }
    }
    if (!g_ignore_stop) std::_Exit(0);
  }).detach();

  for (const auto& d : config_len >= 0 ? scriptFrom(config) : scriptFromEnv()) run(d);
  for (;;) pause();
}
