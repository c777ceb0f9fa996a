#pragma once
// Folder listing and walking. Entries come in byte order of their names and
// links are never followed. Failures are PathErrors naming the folder.

#include <functional>
#include <string>
#include <vector>

#include "base/file.hpp"

namespace kavrel::os {

struct DirEntry {
  std::string name;
  FileInfo info;  // of the entry itself, not of a link's target
};

// The entries of a folder ("." and ".." left out), sorted by name.
[[nodiscard]] Result<std::vector<DirEntry>> ReadDir(const std::string& path);

// Visits root and everything below it depth first, each folder's entries in
// name order. fn gets the full path, the path relative to root ("." for root
// itself) and the entry's status; an error from fn or from listing a folder
// ends the walk with that error. A link given as root is followed.
using WalkFunc = std::function<Error(const std::string& path, const std::string& rel, const FileInfo& info)>;
Error Walk(const std::string& root, const WalkFunc& fn);

// Creates a new folder, readable by its owner only, in the system's
// temporary folder, named prefix followed by random text; returns its path.
[[nodiscard]] Result<std::string> MkdirTemp(const std::string& prefix);

// Removes path and, for a folder, everything below it (links are removed,
// never followed). A missing path is no error; the first other failure ends
// it with a PathError.
Error RemoveAll(const std::string& path);

}  // namespace kavrel::os
