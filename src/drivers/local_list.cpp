/*
 * Finds repositories below the mirror folder by walking it: each folder named repodata or dists
 * marks its parent, and the parent counts only when DetectRepositoryType finds a layout file
 * there. Every list, local or entitled, then goes through filterRepoList, which drops records by
 * type and platform, sorts the rest by path and turns an empty result into a NoRepositoriesError.
 * distinct builds the platform and type lists that this error carries.
 */
#include "drivers/local_list.hpp"

#include <algorithm>

#include "base/dir.hpp"
#include "base/file.hpp"
#include "base/path.hpp"
#include "logsetup/logsetup.hpp"
#include "mirror/errors.hpp"

namespace kavrel::mirror {

namespace {

const logsetup::Logger& logger() {
  static const logsetup::Logger log = logsetup::GetLogger("kavrel.mirror");
  return log;
}

// Any Stat failure counts as not there, whether the file is missing or cannot be examined.
bool canStat(const std::string& p) {
  return os::Stat(p).has_value();
}

// Sorting must come first because std::unique only drops adjacent repeats: {"b","a","b"} sorts to
// {"a","b","b"} and then becomes {"a","b"}.
template <typename Field>
std::vector<std::string> distinct(const repositorypath::PathList& repos, Field field) {
  std::vector<std::string> out;
  out.reserve(repos.size());
  for (const auto& r : repos) out.push_back(field(*r));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

bool IsYumRepository(const std::string& dir) {
  return canStat(path::Join(dir, "repodata", "repomd.xml"));
}

bool IsAptRepository(const std::string& dir) {
  return canStat(path::Join(dir, "dists", "stable", "Release"));
}

std::string DetectRepositoryType(const std::string& dir) {
  if (IsYumRepository(dir)) return "yum";
  if (IsAptRepository(dir)) return "apt";
  return "";
}

std::vector<std::string> GetPlatformList(const repositorypath::PathList& repos) {
  return distinct(repos, [](const repositorypath::RepositoryPath& r) { return r.PlatformID; });
}

std::vector<std::string> getRepoTypes(const repositorypath::PathList& repos) {
  return distinct(repos, [](const repositorypath::RepositoryPath& r) { return r.Type; });
}

Result<repositorypath::PathList> GetLocalRepositoryList(const Config& cfg, std::string_view limitRepoType) {
  const std::string& root = cfg.Output;
  repositorypath::PathList found;
  // Only directories count. The walk root itself (rel ".") is never a marker, and rel
  // "x/y/repodata" is recorded as the repository "x/y".
  auto visit = [&](const std::string& full, const std::string& rel, const os::FileInfo& info) -> Error {
    if (!info.isDir) return {};
    std::string name = path::Base(rel);
    if (rel == "." || (name != "repodata" && name != "dists")) return {};
    std::string candidate = path::Dir(full);
    // A marker folder whose parent has no readable layout file is skipped with a debug line, not
    // reported as an error.
    if (DetectRepositoryType(candidate).empty()) {
      logger().Debug("skipping incomplete repository: {}", full);
      return {};
    }
    found.push_back(repositorypath::Parse(path::Dir(rel)));
    return {};
  };
  if (auto err = os::Walk(root, visit)) return Fail(err);
  return filterRepoList(cfg, limitRepoType, found);
}

Result<repositorypath::PathList> filterRepoList(const Config& cfg, std::string_view limitRepoType,
                                                const repositorypath::PathList& repos) {
  repositorypath::FilterList typeFilter;
  if (!limitRepoType.empty())
    typeFilter = repositorypath::FilterList({repositorypath::MakeFilter(std::string(limitRepoType))});
  const auto& platformFilter = cfg.PlatformFilter;
  const bool byPlatform = !repositorypath::IsZero(platformFilter);

  repositorypath::PathList kept;
  for (const auto& r : repos) {
    // A record is dropped when its Type fails the filter, or when the requested type equals its
    // SubType even though Type matched.
    if (!typeFilter.MatchString(r->Type) || (!limitRepoType.empty() && limitRepoType == r->SubType)) {
      logger().Debug("skipping {} due to type filter", r->Path);
      continue;
    }
    if (byPlatform && r->PlatformID != platformFilter->String()) {
      logger().Debug("skipping {} due to platform filter", r->Path);
      continue;
    }
    kept.push_back(r);
  }
  repositorypath::Sort(kept);
  if (!kept.empty()) return kept;
  // The error's lists come from the unfiltered input, and each list is filled only for a filter
  // that was actually in use.
  return Fail(MakeError<NoRepositoriesError>("No repositories match current filter",
                                             byPlatform ? GetPlatformList(repos) : std::vector<std::string>{},
                                             limitRepoType.empty() ? std::vector<std::string>{} : getRepoTypes(repos)));
}

}  // namespace kavrel::mirror
