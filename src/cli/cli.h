// The executable's command tree.
#pragma once

namespace tunlab::cli {

// Parses the command line, runs the chosen command and returns the exit status.
int Execute(int argc, char** argv);

}  // namespace tunlab::cli
