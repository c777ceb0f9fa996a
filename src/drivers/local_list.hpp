#pragma once
// Finding the repositories already present below the local mirror folder, and
// the type and platform filters that every repository list goes through. A
// list that the filters leave empty is a NoRepositoriesError; a folder that
// cannot be walked ends the listing with the walk's error.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "mirror/config.hpp"
#include "repositorypath/repositorypath.hpp"

namespace kavrel::mirror {

// The repositories below cfg().Output, filtered by limitRepoType (empty: no
// type filter) and the Config's PlatformFilter, sorted by path. A repository
// at the top of the folder is listed as "."; one holding both a yum and an
// apt layout is listed once per layout.
[[nodiscard]] Result<repositorypath::PathList> GetLocalRepositoryList(const Config& cfg,
                                                                      std::string_view limitRepoType);

// Keeps the records whose Type matches limitRepoType (unless their SubType
// equals it) and whose PlatformID equals the platform filter, sorted by path.
[[nodiscard]] Result<repositorypath::PathList> filterRepoList(const Config& cfg, std::string_view limitRepoType,
                                                              const repositorypath::PathList& repos);

// The distinct PlatformID / Type values of repos, sorted byte by byte.
std::vector<std::string> GetPlatformList(const repositorypath::PathList& repos);
std::vector<std::string> getRepoTypes(const repositorypath::PathList& repos);

// "yum", "apt" or "" for the folder dir; yum wins when both layouts are there.
std::string DetectRepositoryType(const std::string& dir);
// Whether dir/repodata/repomd.xml can be examined.
bool IsYumRepository(const std::string& dir);
// Whether dir/dists/stable/Release can be examined.
bool IsAptRepository(const std::string& dir);

}  // namespace kavrel::mirror
