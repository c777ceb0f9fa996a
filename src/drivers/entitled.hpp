#pragma once
// The repositories the customer is entitled to, as the upstream service's
// entitlements document names them. Every call fetches the document again,
// keeps copies of it and of the location group declarations in the mirror
// folder, and returns the paths that pass the type and platform filters.
// Fails with the credential, download (DownloadError for a non-200 answer),
// JSON or file error, or with NoRepositoriesError when nothing passes.
// Callers hold the mirror folder's exclusive lock: the call also removes
// the staged copies a killed run left, which another live run may own.

#include <stop_token>
#include <string_view>

#include "base/error.hpp"
#include "mirror/config.hpp"
#include "repositorypath/repositorypath.hpp"

namespace kavrel::mirror {

inline constexpr const char* EntitlementsFile = "entitlements.json";
inline constexpr const char* LocationGroupsFile = "location_group_declarations.json";

// The entitled repositories of limitRepoType (empty: every type) on the
// Config's platform, sorted by path. The local copies are each replaced
// whole: a failed download leaves the previous copy in place. Both requests
// follow st: a stopped run ends them with the cancellation error.
[[nodiscard]] Result<repositorypath::PathList> GetRepositoryList(const Config& cfg, std::string_view limitRepoType,
                                                                 std::stop_token st = {});

}  // namespace kavrel::mirror
