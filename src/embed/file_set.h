// The read-only file set compiled into the executable (root certificates,
// the service's public keys, the Web UI) and a small file-system view of it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace tunlab::embed {

namespace detail {
// One embedded file; the generated table ends with an entry whose path is null.
struct EmbeddedEntry {
  const char* path;
  const char* begin;
  const char* end;
};
extern const EmbeddedEntry kEmbeddedEntries[];
}  // namespace detail

struct DirEntry {
  std::string name;
  bool is_dir = false;
};

// A tree of files keyed by slash-separated paths without a leading slash.
// Directories exist implicitly through the files below them. File contents
// point into memory that lives as long as the process (or the caller's map).
class FileSet {
 public:
  FileSet() = default;
  explicit FileSet(std::map<std::string, std::string_view, std::less<>> files);

  // The set compiled into this executable.
  static const FileSet& Embedded();

  util::Result<std::string_view> ReadFile(std::string_view name) const;
  // The entries of a directory, sorted by name; "." is the root.
  util::Result<std::vector<DirEntry>> ReadDir(std::string_view dir) const;
  // The subtree below dir as a set of its own; a directory that holds no
  // files gives an empty set.
  util::Result<FileSet> Sub(std::string_view dir) const;

  bool Empty() const { return files_->empty(); }
  const std::map<std::string, std::string_view, std::less<>>& Files() const { return *files_; }

 private:
  std::shared_ptr<const std::map<std::string, std::string_view, std::less<>>> files_ =
      std::make_shared<std::map<std::string, std::string_view, std::less<>>>();
};

// True for a clean relative path: no empty, "." or ".." elements, no leading
// or trailing slash; "." alone names the root.
bool ValidPath(std::string_view name);

}  // namespace tunlab::embed
