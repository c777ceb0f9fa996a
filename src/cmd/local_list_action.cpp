/*
 * Lists the repositories of a local mirror. localMirrorConfig builds a config from --path and
 * --platform. localReposAction holds the folder's shared lock while it reads the list and prints
 * one path per line. An empty list returns the no-repositories error.
 */
#include <memory>

#include <fmt/format.h>

#include "cmd/actions.hpp"
#include "cmd/mirror_lock.hpp"
#include "cmd/path_option.hpp"
#include "drivers/local_list.hpp"
#include "mirror/config.hpp"

namespace kavrel::cmd {

Result<std::shared_ptr<mirror::Config>> localMirrorConfig(const Command& cmd) {
  auto path = expandPathOption(cmd, "path");
  if (!path) return Fail(path.error());
  auto platform = cmd.GetString("platform");
  if (!platform) return Fail(platform.error());
  auto cfg = std::make_shared<mirror::Config>();
  cfg->Output = *path;
  cfg->PlatformFilter = repositorypath::MakeFilter(*platform);
  return cfg;
}

Error localReposAction(Command& cmd, const Args&) {
  auto cfg = localMirrorConfig(cmd);
  if (!cfg) return cfg.error();
  auto repoType = cmd.GetString("type");
  if (!repoType) return repoType.error();
  // The lock is shared, so several listings may run at once while a run holding the exclusive lock
  // is kept out.
  auto lock = lockMirrorFolder(cmd, (*cfg)->Output, os::LockMode::Shared);
  if (!lock) return lock.error();
  auto repos = mirror::GetLocalRepositoryList(**cfg, *repoType);
  if (!repos) return repos.error();
  if (repos->empty()) return ErrNoRepositoriesFound();
  for (const auto& r : *repos) fmt::print("{}\n", r->Path);
  return {};
}

}  // namespace kavrel::cmd
