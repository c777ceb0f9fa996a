/*
 * Backs the list remote repos and list remote platforms commands. Both fetch the entitled
 * repository list while holding an exclusive lock on the mirror folder. Each then prints one
 * escaped line per repository path or per platform id, building the whole text before a single
 * print.
 */
#include <fmt/format.h>

#include "base/escape.hpp"
#include "cmd/actions.hpp"
#include "cmd/mirror_lock.hpp"
#include "cmd/remoteoptions.hpp"
#include "drivers/entitled.hpp"
#include "drivers/local_list.hpp"
#include "logsetup/logsetup.hpp"

namespace kavrel::cmd {

namespace {

const auto log = logsetup::GetLogger("kavrel.cmd");

// The entitled repositories on the chosen platform, of every type. The
// documents' copies go into the mirror folder, so the folder is locked.
Result<repositorypath::PathList> entitledRepos(Command& cmd, const Args& args) {
  // The configuration is read first because the lock needs the mirror folder taken from --path.
  auto cfg = processRemoteAccessOptions(cmd, args);
  if (!cfg) return Fail(cfg.error());
  auto lock = lockMirrorFolder(cmd, (*cfg)->Output, os::LockMode::Exclusive);
  if (!lock) return Fail(lock.error());
  // An empty type asks for repositories of every type.
  auto repos = mirror::GetRepositoryList(**cfg, "");
  if (!repos) return Fail(repos.error());
  log.Debug("found {} repos", repos->size());
  return repos;
}

}  // namespace

Error remoteReposAction(Command& cmd, const Args& args) {
  auto repos = entitledRepos(cmd, args);
  if (!repos) return repos.error();
  std::string out;
  // EscapeControls keeps control characters in upstream paths from reaching the terminal
  // unchanged.
  for (const auto& r : *repos) out += EscapeControls(r->Path) + "\n";
  fmt::print("{}", out);
  return {};
}

Error remotePlatformsAction(Command& cmd, const Args& args) {
  auto repos = entitledRepos(cmd, args);
  if (!repos) return repos.error();
  std::string out;
  for (const auto& p : mirror::GetPlatformList(*repos)) out += EscapeControls(p) + "\n";
  fmt::print("{}", out);
  return {};
}

}  // namespace kavrel::cmd
