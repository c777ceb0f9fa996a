#pragma once
// An ordered list of remote repositories searched front to back for named
// packages (the "mirror package" command).

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "mirror/remote.hpp"
#include "repositorypath/repositorypath.hpp"

namespace kavrel::mirror {

struct Config;

class RepoStack {
 public:
  // A remote repository for each path, in order. A path of an unsupported
  // type is logged and left out; any other construction error is returned.
  [[nodiscard]] static Result<RepoStack> Create(const Config& cfg, const repositorypath::PathList& repoPaths);

  // Mirrors the metadata of each repository in turn and fetches the newest
  // package named pkg from the first one where the name exists on either
  // side (even when nothing had to be fetched there). False when none has
  // it; the first error stops the search.
  [[nodiscard]] Result<bool> MirrorPackage(std::stop_token st, const std::string& pkg);

  std::vector<std::unique_ptr<RemoteRepo>> Repos;
};

}  // namespace kavrel::mirror
