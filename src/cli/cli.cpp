#include "cli/cli.h"
namespace tunlab::cli {
int Execute(int, char**) { return 0; }
}  // namespace tunlab::cli
