#include "base/dir.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/path.hpp"

namespace kavrel::os {

namespace fs = std::filesystem;

Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  std::error_code ec;
  fs::directory_iterator it(fs::path(path), ec);
  if (ec) return Fail(NewPathError("open", path, FromErrorCode(ec)));
  std::vector<DirEntry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    DirEntry e;
    e.name = it->path().filename().string();
    auto st = it->symlink_status(ec);
    if (ec) return Fail(NewPathError("lstat", it->path().string(), FromErrorCode(ec)));
    e.info.exists = true;
    e.info.isDir = fs::is_directory(st);
    e.info.isRegular = fs::is_regular_file(st);
    e.info.isSymlink = fs::is_symlink(st);
    entries.push_back(std::move(e));
  }
  if (ec) return Fail(NewPathError("readdir", path, FromErrorCode(ec)));
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

namespace {

Error walkDir(const std::string& dir, const std::string& rel, const WalkFunc& fn) {
  auto entries = ReadDir(dir);
  if (!entries) return entries.error();
  for (const auto& e : *entries) {
    std::string full = dir.ends_with('/') ? dir + e.name : dir + "/" + e.name;
    std::string childRel = rel == "." ? e.name : rel + "/" + e.name;
    if (auto err = fn(full, childRel, e.info)) return err;
    if (e.info.isDir) {
      if (auto err = walkDir(full, childRel, fn)) return err;
    }
  }
  return {};
}

}  // namespace

Error Walk(const std::string& root, const WalkFunc& fn) {
  // The root is what the caller named, so a link there is followed; links
  // met below it are not.
  auto info = Stat(root);
  if (!info) return info.error();
  if (auto err = fn(root, ".", *info)) return err;
  if (!info->isDir) return {};
  return walkDir(root, ".", fn);
}

}  // namespace kavrel::os
