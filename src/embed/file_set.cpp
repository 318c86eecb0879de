// The embedded file set and its file-system view.
#include "embed/file_set.h"

#include <algorithm>

#include <fmt/format.h>

namespace tunlab::embed {

namespace {

// Presents a flat, sorted map of paths as a read-only directory tree. Directories are not stored:
// ReadDir and Sub derive them from the keys that share a prefix, which lie next to each other in
// the map. Names pass through ValidPath before a lookup, and copies of a FileSet share one
// immutable map.
util::Error notExist(std::string_view op, std::string_view name) {
  return util::Errorf("{} {}: file does not exist", op, name);
}

// The root gives an empty prefix, which every key matches; the slash after other names keeps "web"
// from matching "webui/x".
std::string dirPrefix(std::string_view dir) { return dir == "." ? std::string() : std::string(dir) + "/"; }

}  // namespace

bool ValidPath(std::string_view name) {
  if (name == ".") return true;
  if (name.empty()) return false;
  for (;;) {
    const auto slash = name.find('/');
    // Without a slash, substr takes the whole remainder. For "a/" the second round sees an empty
    // element and rejects the name; "/a" already fails in the first.
    const auto elem = name.substr(0, slash);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

FileSet::FileSet(std::map<std::string, std::string_view, std::less<>> files)
    : files_(std::make_shared<const std::map<std::string, std::string_view, std::less<>>>(std::move(files))) {}

const FileSet& FileSet::Embedded() {
  // Built on the first call; initialisation of a local static is thread-safe, so concurrent first
  // callers get the same set.
  static const FileSet set = [] {
    std::map<std::string, std::string_view, std::less<>> files;
    for (const auto* e = detail::kEmbeddedEntries; e->path != nullptr; ++e) {
      files.emplace(e->path, std::string_view(e->begin, static_cast<std::size_t>(e->end - e->begin)));
    }
    return FileSet(std::move(files));
  }();
  return set;
}

util::Result<std::string_view> FileSet::ReadFile(std::string_view name) const {
  if (!ValidPath(name)) return util::Errorf("open {}: invalid argument", name);
  const auto it = files_->find(name);
  if (it == files_->end()) return notExist("open", name);
  return it->second;
}

util::Result<std::vector<DirEntry>> FileSet::ReadDir(std::string_view dir) const {
  if (!ValidPath(dir)) return util::Errorf("open {}: invalid argument", dir);
  const std::string prefix = dirPrefix(dir);
  std::vector<DirEntry> out;
  for (auto it = files_->lower_bound(prefix); it != files_->end() && it->first.starts_with(prefix); ++it) {
    const std::string_view rest = std::string_view(it->first).substr(prefix.size());
    const auto slash = rest.find('/');
    DirEntry entry{std::string(rest.substr(0, slash)), slash != std::string_view::npos};
    // Files below one subdirectory are adjacent, so comparing with the last entry is enough to
    // drop duplicates: "js/a" and "js/b" yield a single "js".
    if (out.empty() || out.back().name != entry.name) out.push_back(std::move(entry));
  }
  if (out.empty() && dir != ".") return notExist("open", dir);
  // Byte order puts "a.txt" before the files of directory "a"; entries sort by name.
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

util::Result<FileSet> FileSet::Sub(std::string_view dir) const {
  if (!ValidPath(dir)) return util::Errorf("sub {}: invalid name", dir);
  if (dir == ".") return *this;
  const std::string prefix = dirPrefix(dir);
  // A key equal to dir is a file and cannot have a subtree; without this test it would come back
  // as an empty set.
  if (files_->contains(dir)) return util::Errorf("sub {}: not a directory", dir);
  std::map<std::string, std::string_view, std::less<>> sub;
  for (auto it = files_->lower_bound(prefix); it != files_->end() && it->first.starts_with(prefix); ++it) {
    sub.emplace(it->first.substr(prefix.size()), it->second);
  }
  return FileSet(std::move(sub));
}

}  // namespace tunlab::embed
