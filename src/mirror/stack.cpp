/*
 * Builds a RepoStack from repository paths and searches it front to back for one package at a
 * time.
 */
#include "mirror/stack.hpp"

#include "logsetup/logsetup.hpp"
#include "mirror/config.hpp"
#include "mirror/errors.hpp"

namespace kavrel::mirror {
namespace {

const auto log = logsetup::GetLogger("kavrel.mirror");

}  // namespace

Result<RepoStack> RepoStack::Create(const Config& cfg, const repositorypath::PathList& repoPaths) {
  RepoStack stack;
  for (const auto& rp : repoPaths) {
    auto repo = RemoteRepo::Create(cfg, rp->Path, rp->Type);
    if (!repo) {
      if (repo.error().as<InvalidRepositoryTypeError>()) {
        log.Warning("skipping {} due to {}", rp->Path, repo.error().Message());
        continue;
      }
      return Fail(repo.error());
    }
    stack.Repos.push_back(std::move(*repo));
  }
  return stack;
}

Result<bool> RepoStack::MirrorPackage(std::stop_token st, const std::string& pkg) {
  const auto n = Repos.size();
  for (std::size_t i = 0; i < n; ++i) {
    auto& repo = *Repos[i];
    log.Debug("({}/{}) searching {} for {}", i + 1, n, repo.GetRepoPath(), pkg);
    // Metadata is mirrored before each lookup, and only for the repositories reached; TRY returns
    // its error at once.
    TRY(repo.MirrorMetadata(st));
    auto found = repo.MirrorPackage(st, pkg);
    if (!found) return Fail(found.error());
    // The first repository reporting the package ends the search, so later ones are neither
    // refreshed nor searched.
    if (*found) return true;
  }
  return false;
}

}  // namespace kavrel::mirror
