/*
 * Implements verify. It reads the local mirror settings, chooses the repositories (from --repo, or
 * by listing the mirror filtered by --type), and checks each one against its local metadata under
 * a shared lock on the mirror folder. Results are collected per repository and printed only after
 * every repository is done: failed files go to standard output, per-repository status goes to the
 * log. A signal cancels the run through a stop token.
 */
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/escape.hpp"
#include "cmd/actions.hpp"
#include "cmd/mirror_lock.hpp"
#include "drivers/local_list.hpp"
#include "logsetup/logsetup.hpp"
#include "mirror/config.hpp"
#include "mirror/local.hpp"
#include "repositorypath/repositorypath.hpp"
#include "sig/sig.hpp"

namespace kavrel::cmd {
namespace {

const auto log = logsetup::GetLogger("kavrel.cmd");

// Repositories by path, failed files sorted: the report reads the same on
// every run.
// Returns the number of files that failed.
std::size_t report(const std::map<std::string, mirror::VerifyResults>& table) {
  std::size_t failedCount = 0;
  for (const auto& [repo, results] : table) {
    std::vector<std::string> failed;
    // Only files whose result is false are listed.
    for (const auto& [file, ok] : results) {
      if (!ok) failed.push_back(file);
    }
    if (failed.empty()) {
      log.Info("Repository {}: verified\n", repo);
      continue;
    }
    log.Info("Repository {}: failed\n", repo);
    for (const auto& f : failed) fmt::print("{}\n", EscapeControls(f));
    // The count is of files, not repositories: two bad files in one repository and one in another
    // give 3.
    failedCount += failed.size();
  }
  std::fflush(stdout);
  return failedCount;
}

}  // namespace

Error verifyAction(Command& cmd, const Args&) {
  if (auto err = checkWorkers(cmd)) return err;
  auto cfgOrErr = localMirrorConfig(cmd);
  if (!cfgOrErr) return cfgOrErr.error();
  auto repos = cmd.GetStringSlice("repo");
  if (!repos) return repos.error();
  auto workers = cmd.GetInt("workers");
  if (!workers) return workers.error();
  auto latest = cmd.GetBool("latest");
  if (!latest) return latest.error();
  auto repoType = cmd.GetString("type");
  if (!repoType) return repoType.error();

  auto cfg = *cfgOrErr;
  // A shared lock lets verify runs overlap with each other, while the remote listings take an
  // exclusive one.
  auto lock = lockMirrorFolder(cmd, cfg->Output, os::LockMode::Shared);
  if (!lock) return lock.error();
  cfg->Workers = *workers;
  cfg->Latest = *latest;
  const mirror::Config& m = *cfg;

  repositorypath::PathList list;
  if (!repos->empty()) {
    for (const auto& r : *repos) list.push_back(repositorypath::Parse(r));
  } else {
    auto found = mirror::GetLocalRepositoryList(m, *repoType);
    if (!found) return found.error();
    list = std::move(*found);
  }
  // This holds for an empty mirror or for a --type that matches nothing.
  if (list.empty()) return ErrNoRepositoriesFound();

  std::map<std::string, mirror::VerifyResults> table;
  std::stop_source ctx;
  auto listener = std::make_unique<sig::Listener>(ctx);
  const auto n = list.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto& r = *list[i];
    // Progress counts from 1, so the second of five repositories logs "Verifying 2/5".
    log.Info("Verifying {}/{} {}\n", i + 1, n, r.Path);
    auto local = mirror::LocalRepo::Create(*cfg, cfg->Output, r.Path, r.Type);
    if (!local) return local.error();
    mirror::VerifyResults results;
    // The first repository that cannot be verified ends the run, and results gathered so far are
    // not reported.
    if (Error err = (*local)->Verify(ctx.get_token(), results)) {
      // Cancellation counts as an interruption only if the listener saw a signal; fail() then
      // exits with status 1.
      if (IsCanceled(err) && listener->Interrupted()) {
        return MakeError<sig::InterruptedError>("Verify interrupted by signal");
      }
      return err;
    }
    table[r.Path] = std::move(results);
  }
  listener.reset();
  // A mirror with corrupt or missing files is a failed check: scripts and
  // timers must see it in the exit status, not only in the report.
  if (auto failed = report(table); failed > 0) {
    return MakeError<ReportedFailureError>(fmt::format("verification failed: {} file(s) did not verify", failed));
  }
  return {};
}

}  // namespace kavrel::cmd
