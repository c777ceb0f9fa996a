/*
 * Runs the mirror and diff commands over remote repositories. HandleMirroring sets up a RunContext
 * with a signal listener, and handleMirroring picks one of three modes: named packages searched
 * through a RepoStack, the listed repositories one by one, or every repository GetRepositoryList
 * returns. The mirror loops poll the stop token between repositories or packages and return
 * Canceled once it is set. The diff functions compute what each repository still needs and then
 * roll back the destination's journal, so diffing leaves nothing written.
 */
#include "mirror/run.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/escape.hpp"
#include "logsetup/logsetup.hpp"
#include "mirror/entitled.hpp"
#include "mirror/errors.hpp"
#include "mirror/remote.hpp"

namespace kavrel::mirror {
namespace {

const auto log = logsetup::MustGetLogger("kavrel.mirror");

std::vector<std::string> sortedKeys(const NeededPackages& needed) {
  std::vector<std::string> keys;
  keys.reserve(needed.size());
  for (const auto& [key, pkg] : needed) keys.push_back(key);
  return keys;  // the map keeps them sorted
}

// Diff of one repository, leaving its tree exactly as it was.
Result<std::vector<std::string>> diffRepo(RemoteRepo& repo) {
  // The rollback that follows runs whether or not Diff succeeded, so a failed diff is rolled back
  // too; the rollback's own result is discarded and Diff's error is what gets returned.
  auto needed = repo.Diff();
  (void)repo.Dest().Journal()->Rollback();
  if (!needed) return Fail(needed.error());
  return sortedKeys(*needed);
}

}  // namespace

RunContext GetContext() {
  RunContext ctx;
  // The listener is handed the context's Source; HandleMirroring later asks it whether a signal
  // actually arrived.
  ctx.Listener = std::make_unique<sig::Listener>(ctx.Source);
  return ctx;
}

bool Interrupted(std::stop_token st) { return st.stop_requested(); }

void CheckContext(std::stop_token st) {
  if (!Interrupted(st)) return;
  // Standard output is flushed first so its pending text appears before the message; the exit
  // status is 1.
  std::fflush(stdout);
  std::fputs("Mirror interrupted by signal\n", stderr);
  std::exit(1);
}

Error handleMirroring(const std::string& repoType, const std::vector<std::string>& repos,
                      const std::vector<std::string>& pkgNames, const Mirror& m, RunContext& ctx) {
  // Only listed repositories need a type; package names alone, or no arguments at all, may leave
  // it empty.
  if (!repos.empty() && repoType.empty()) return NewError("Please specify repository type with -t yum or -t apt");
  const auto st = ctx.Token();
  Error err;
  // Package names take precedence: with them, repos only narrows the stack that is searched
  // instead of being mirrored whole.
  if (!pkgNames.empty()) {
    err = MirrorPackages(m, st, repoType, repos, pkgNames);
  } else if (!repos.empty()) {
    for (const auto& r : repos) {
      // The first failing repository ends the loop; the ones after it are not attempted.
      if ((err = MirrorOne(m, st, r, repoType))) break;
    }
  } else {
    err = MirrorAll(m, st, repoType);
  }
  // A stop request outweighs whatever the chosen mode returned, success included.
  if (Interrupted(st)) return Canceled();
  return err;
}

Error HandleMirroring(const std::string& repoType, const std::vector<std::string>& repos,
                      const std::vector<std::string>& pkgNames, const Mirror& m) {
  Error err;
  std::stop_token st;
  {
    RunContext ctx = GetContext();
    st = ctx.Token();
    err = handleMirroring(repoType, repos, pkgNames, m, ctx);
    ctx.Cancel();  // ends the listener; the token below still tells an interrupt apart
    // A default-constructed token never reports a stop, so CheckContext below exits only when the
    // listener saw a real interrupt, not because of the Cancel above.
    if (!ctx.Listener->Interrupted()) st = {};
  }
  CheckContext(st);
  return err;
}

Error MirrorOne(const Mirror& m, std::stop_token st, const std::string& repoPath, const std::string& repoType) {
  log.Info("Starting mirror process");
  log.Info("Mirroring {}\n", repoPath);
  auto repo = NewRemoteRepo(m.cfg(), repoPath, repoType);
  if (!repo) return repo.error();
  if (Error err = (*repo)->Mirror(st)) return err;
  log.Info("Done");
  return {};
}

Error MirrorAll(const Mirror& m, std::stop_token st, const std::string& repoType) {
  auto list = GetRepositoryList(m, repoType, st);
  if (!list) return list.error();
  const auto n = list->size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto& r = *(*list)[i];
    log.Info("Mirroring {}/{} {}\n", i + 1, n, EscapeControls(r.Path));
    auto repo = NewRemoteRepo(m.cfg(), r.Path, r.Type);
    if (!repo) {
      // Only an unsupported repository type is skipped with a warning; any other construction
      // error, or a failed Mirror, ends the whole run.
      if (repo.error().as<InvalidRepositoryTypeError>()) {
        log.Warning("skipping {} due to {}", EscapeControls(r.Path), EscapeControls(repo.error().Message()));
        continue;
      }
      return repo.error();
    }
    if (Error err = (*repo)->Mirror(st)) return err;
    // Checked between repositories, so once a stop is requested no further repository is started.
    if (st.stop_requested()) return Canceled();
  }
  log.Info("Done");
  return {};
}

Result<std::vector<std::string>> DiffOne(const Mirror& m, const std::string& repoPath, const std::string& repoType) {
  log.Info("Starting diff process");
  log.Info("Diffing {}", repoPath);
  auto repo = NewRemoteRepo(m.cfg(), repoPath, repoType);
  if (!repo) return Fail(repo.error());
  return diffRepo(**repo);
}

Result<std::map<std::string, std::vector<std::string>>> DiffAll(const Mirror& m, const std::string& repoType) {
  // No stop token is passed here, and nothing in the loop checks for one.
  auto list = GetRepositoryList(m, repoType);
  if (!list) return Fail(list.error());
  log.Info("Starting diff process");
  std::map<std::string, std::vector<std::string>> out;
  const auto n = list->size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto& r = *(*list)[i];
    log.Info("Diffing {}/{} {}\n", i + 1, n, EscapeControls(r.Path));
    auto repo = NewRemoteRepo(m.cfg(), r.Path, r.Type);
    if (!repo) {
      if (repo.error().as<InvalidRepositoryTypeError>()) {
        log.Warning("skipping {} due to {}", EscapeControls(r.Path), EscapeControls(repo.error().Message()));
        continue;
      }
      return Fail(repo.error());
    }
    auto keys = diffRepo(**repo);
    if (!keys) return Fail(keys.error());
    // Keyed by path: two entries with the same path leave only the later one's keys.
    out[r.Path] = std::move(*keys);
  }
  log.Info("Done");
  return out;
}

// repoType only matters when no repositories are listed; explicit paths go through
// repositorypath::New as given.
Result<RepoStack> getRepoStack(const Mirror& m, const std::string& repoType, const std::vector<std::string>& repos,
                              std::stop_token st) {
  repositorypath::Slice list;
  if (!repos.empty()) {
    for (const auto& r : repos) list.push_back(repositorypath::New(r));
  } else {
    auto entitled = GetRepositoryList(m, repoType, st);
    if (!entitled) return Fail(entitled.error());
    list = std::move(*entitled);
  }
  return NewRepoStack(m.cfg(), list);
}

Error MirrorPackages(const Mirror& m, std::stop_token st, const std::string& repoType,
                     const std::vector<std::string>& repos, const std::vector<std::string>& pkgNames) {
  auto stack = getRepoStack(m, repoType, repos, st);
  if (!stack) return stack.error();
  const auto n = pkgNames.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto& name = pkgNames[i];
    log.Info("Downloading ({}/{}) {}", i + 1, n, name);
    // A package found in no repository is logged and the loop moves on; only an error stops it.
    auto found = stack->MirrorPackage(st, name);
    if (!found) return found.error();
    if (*found) {
      log.Info("Found {}", name);
    } else {
      log.Info("Could not find {}", name);
    }
    if (st.stop_requested()) return Canceled();
  }
  return {};
}

}  // namespace kavrel::mirror
