/*
 * Lists folders through std::filesystem and turns each error code into a PathError that names the
 * operation and the path. ReadDir gives one sorted listing with each entry's own status, without
 * following links. Walk stats the root, reports it, and then recurses through walkDir, calling the
 * callback on each entry before descending into it. MkdirTemp and RemoveAll stand apart from the
 * walk.
 */
#include "base/dir.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "base/path.hpp"

namespace kavrel::os {

namespace fs = std::filesystem;

Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  std::error_code ec;
  fs::directory_iterator it(fs::path(path), ec);
  if (ec) return Fail(NewPathError("open", path, FromErrorCode(ec)));
  std::vector<DirEntry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error from increment leaves the loop and is reported below as "readdir".
    if (ec) break;
    DirEntry e;
    e.name = it->path().filename().string();
    // symlink_status does not follow links, so a link to a folder has isDir false and walkDir
    // never descends into it.
    auto st = it->symlink_status(ec);
    if (ec) return Fail(NewPathError("lstat", it->path().string(), FromErrorCode(ec)));
    e.info.exists = true;
    e.info.isDir = fs::is_directory(st);
    e.info.isRegular = fs::is_regular_file(st);
    e.info.isSymlink = fs::is_symlink(st);
    entries.push_back(std::move(e));
  }
  if (ec) return Fail(NewPathError("readdir", path, FromErrorCode(ec)));
  // Sorted by bytewise name, because directory_iterator gives no particular order.
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

namespace {

Error walkDir(const std::string& dir, const std::string& rel, const WalkFunc& fn) {
  auto entries = ReadDir(dir);
  if (!entries) return entries.error();
  for (const auto& e : *entries) {
    // Avoids a double slash when dir already ends in '/', e.g. "/" and "etc" give "/etc".
    std::string full = dir.ends_with('/') ? dir + e.name : dir + "/" + e.name;
    // The root's children get bare names ("a"), and deeper entries get "a/b".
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

Result<std::string> MkdirTemp(const std::string& prefix) {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return Fail(NewPathError("mkdirtemp", prefix, FromErrorCode(ec)));
  std::random_device rd;
  Error last;
  // Up to 100 random names are tried; a name that already exists moves on to the next, and any
  // real error stops at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path dir = base / fmt::format("{}{:08x}", prefix, rd());
    if (fs::create_directory(dir, ec)) {
      // Replaces the mode with owner-only access regardless of umask; if that fails, the new
      // folder is removed before reporting.
      fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
      if (ec) {
        fs::remove(dir, ec);
        return Fail(NewPathError("chmod", dir.string(), FromErrorCode(ec)));
      }
      return dir.string();
    }
    // No error code here means the name was taken, so the error is recorded as EEXIST.
    last = NewPathError("mkdir", dir.string(), ec ? FromErrorCode(ec) : FromErrno(EEXIST));
    if (ec) break;
  }
  return Fail(last);
}

Error RemoveAll(const std::string& path) {
  std::error_code ec;
  // remove_all treats a missing path as success, so only real failures reach the check.
  fs::remove_all(fs::path(path), ec);
  if (ec) return NewPathError("remove", path, FromErrorCode(ec));
  return {};
}

}  // namespace kavrel::os
