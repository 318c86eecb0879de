// Unpacking a "zip" task's archive.
#pragma once

#include <string>

#include "update/update.h"

namespace tunlab::update {

// Writes every file entry of the archive at `path` below `dir`, listing
// each entry on `out`; returns whether all were written. Entries whose name
// would land outside `dir` are refused.
bool Unzip(const std::string& path, const std::string& dir, const Output& out);

// Whether an entry name, joined to a directory, stays strictly below it.
bool EntryStaysBelow(const std::string& name);

}  // namespace tunlab::update
