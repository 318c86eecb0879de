// What the update tests share: a working directory with an update
// directory, downloaded files signed with the development key, and the
// output of the code under test.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/temp_dir_fixture.h"
#include "update/update.h"

namespace tunlab::update {

// The MD5 of `data` in lower-case hexadecimal.
std::string Md5Hex(std::string_view data);
// `data` as a gzip file.
std::string Gzip(std::string_view data);
// A ZIP archive at `path` with the given entries in order; a name ending in
// "/" is a directory entry.
void WriteZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries);

class UpdateTest : public testing::TempDirTest {
 protected:
  void SetUp() override;

  // A downloaded file in the update directory and the task that offers it,
  // signed over `signed_over` (the file itself when not given).
  UpdateTask offer(std::string type, const std::string& file, std::string target = "",
                   const std::optional<std::string>& signed_over = std::nullopt);

  Output collect() {
    return [this](std::string_view text) { out_.append(text); };
  }

  std::string out_;
  // The daemon's own files live in "bin" of the working directory.
  Installation inst_;
};

}  // namespace tunlab::update
