// The entry-name check of update archives: a name it lets through, joined
// to the target directory, must land strictly below that directory.
#include "env/env.h"
#include "fuzz_glue.h"
#include "update/unzip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tunlab;
  const std::string name(fuzz::Text(data, size));
  if (!update::EntryStaysBelow(name)) return 0;
  const std::string dir = "/srv/tunlab/update";
  const std::string joined = env::CleanPath(env::JoinPath(dir, name));
  FUZZ_CHECK(joined.starts_with(dir + "/") && joined.size() > dir.size() + 1);
  return 0;
}
