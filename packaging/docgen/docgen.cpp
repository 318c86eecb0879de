// Build-time tool: writes the shell completion scripts and the man page's
// command and option lists from the daemon's command table, so the packaged
// documents never drift from what the command line accepts.
//
//   tunlab-docgen completion bash|zsh
//   tunlab-docgen man <template> <version> <date>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "cli/command_table.h"
#include "packaging/docgen/roff.h"

namespace {

int usage() {
  std::cerr << "usage: tunlab-docgen completion bash|zsh | man <template> <version> <date>\n";
  return 2;
}

int completion(const std::string& shell) {
  const std::string script = tunlab::cli::CompletionScript(shell);
  if (script.empty()) return usage();
  std::cout << script;
  return 0;
}

int man(const char* template_path, const std::string& version, const std::string& date) {
  std::ifstream in(template_path);
  if (!in) {
    std::cerr << "tunlab-docgen: cannot read " << template_path << "\n";
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  std::cout << tunlab::docgen::FillManPage(text.str(), version, date);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "completion" && argc == 3) return completion(argv[2]);
  if (mode == "man" && argc == 5) return man(argv[2], argv[3], argv[4]);
  return usage();
}
