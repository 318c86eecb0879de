// Entry point: the start-up steps that precede every command, then the command tree.
#include <signal.h>
#include <sys/prctl.h>

#include <cstdio>

#include "cli/cli.h"
#include "embed/resources.h"
#include "env/env.h"
#include "util/helpers.h"

int main(int argc, char** argv) {
  if (auto err = tunlab::env::Init()) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 2;
  }
  ::prctl(PR_SET_NAME, "tunlab-service", 0, 0, 0);
  if (auto err = tunlab::embed::Init()) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 2;
  }
  // A peer or child that goes away shows up as a write error, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  tunlab::util::LimitMallocArenas();
  tunlab::util::RaiseOpenFileLimit();
  return tunlab::cli::Execute(argc, argv);
}
