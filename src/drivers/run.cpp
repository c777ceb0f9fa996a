#include "drivers/run.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>

#include "drivers/entitled.hpp"
#include "logsetup/logsetup.hpp"
#include "mirror/errors.hpp"
#include "mirror/remote.hpp"

namespace kavrel::mirror {
namespace {

const auto log = logsetup::GetLogger("kavrel.mirror");

std::vector<std::string> sortedKeys(const RemoteRepo& repo, const NeededPackages& needed) {
  std::vector<std::string> keys;
  keys.reserve(needed.size());
  for (const auto& pkg : needed) keys.push_back(repo.GetPath(pkg->Path()));
  return keys;  // the list is in the order of these paths
}

// Diff of one repository, leaving its tree exactly as it was.
Result<std::vector<std::string>> diffRepo(RemoteRepo& repo) {
  auto needed = repo.Diff();
  (void)repo.Dest().Journal()->Rollback();
  if (!needed) return Fail(needed.error());
  return sortedKeys(repo, *needed);
}

// A repository to mirror, and when its metadata was staged ahead of its
// turn, how that went and how long it took.
struct Staged {
  Result<std::unique_ptr<RemoteRepo>> repo;
  std::optional<Error> metadata;
  std::chrono::steady_clock::duration took{};
};

// Builds the repository and stages its metadata, for a run to overlap with
// the package transfers of the repository before it.
Staged stage(const Config& cfg, std::stop_token st, const std::string& path, const std::string& type) {
  const auto start = std::chrono::steady_clock::now();
  Staged s{RemoteRepo::Create(cfg, path, type), std::nullopt, {}};
  if (s.repo) s.metadata = (*s.repo)->MirrorMetadata(st);
  s.took = std::chrono::steady_clock::now() - start;
  return s;
}

// Mirrors one repository (its packages only, when its metadata was staged)
// and adds what it came to to rec.
Error mirrorRecorded(Staged s, std::stop_token st, const std::string& path, const std::string& type, RunRecord& rec) {
  const auto start = std::chrono::steady_clock::now() - s.took;
  auto& repo = s.repo;
  RepoOutcome out;
  out.Path = path;
  out.Type = type;
  Error err;
  if (!repo) {
    err = repo.error();
  } else if (!s.metadata) {
    err = (*repo)->Mirror(st);
  } else {
    err = *s.metadata ? *s.metadata : (*repo)->MirrorPackages(st);
  }
  if (repo) {
    const auto stats = (*repo)->Stats();
    out.Packages = stats.Fetched;
    out.Bytes = stats.Bytes;
    out.Failed = stats.Failed;
    out.Kept = stats.Kept;
  }
  out.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Whatever a transfer cut off by an interrupt reports, the interrupt ended it.
  if (err) out.State = st.stop_requested() ? RepoState::Interrupted : RepoState::Failed;
  out.Err = err;
  rec.Repos.push_back(std::move(out));
  return err;
}

// Whether a run goes on after a repository failed with err: not after an
// interrupt, and not when the disk is full, where every further repository
// would fail the same way after its metadata.
bool goesOn(std::stop_token st, const Error& err) {
  return !st.stop_requested() && !IsNoSpace(err);
}

// The run's error once every repository had its turn: none, the one
// failure itself (its text unchanged), or how many failed.
Error runError(const RunRecord& rec) {
  std::size_t failed = 0;
  const RepoOutcome* first = nullptr;
  for (const auto& r : rec.Repos) {
    if (r.State == RepoState::Ok) continue;
    ++failed;
    if (first == nullptr) first = &r;
  }
  if (failed == 0) return {};
  if (failed == 1) return first->Err;
  return Errorf("{} of {} repositories failed", failed, rec.Repos.size());
}

// One info line per repository and the totals, then the failed
// repositories with their errors.
void logSummary(const RunRecord& rec) {
  for (const auto& r : rec.Repos) log.Info("{}", SummaryLine(r));
  log.Info("{}", TotalsLine(rec));
  for (const auto& r : rec.Repos) {
    if (r.State == RepoState::Failed) log.Error("Repository {} failed: {}", r.Path, r.Err.Message());
  }
}

int exitStatus(const Error& err) {
  if (!err) return 0;
  return IsCanceled(err) ? 1 : 255;
}

}  // namespace

Error HandleMirroring(const std::string& repoType, const std::vector<std::string>& repos,
                      const std::vector<std::string>& pkgNames, const Config& cfg) {
  if (!repos.empty() && repoType.empty()) return NewError("Please specify repository type with -t yum or -t apt");
  std::stop_source run;
  auto listener = std::make_unique<sig::Listener>(run);
  const auto st = run.get_token();
  RunRecord rec;
  rec.Start = std::chrono::system_clock::now();
  Error err;
  if (!pkgNames.empty()) {
    err = MirrorPackages(cfg, st, repoType, repos, pkgNames);
  } else if (!repos.empty()) {
    err = MirrorRepos(cfg, st, repos, repoType, rec);
  } else {
    err = MirrorAll(cfg, st, repoType, rec);
  }
  const bool interrupted = listener->Interrupted();
  listener.reset();
  if (st.stop_requested()) err = Canceled();
  rec.End = std::chrono::system_clock::now();
  rec.Status = exitStatus(err);
  rec.Err = err;
  // A run that failed before its first repository has nothing to sum up.
  if (pkgNames.empty() && (!rec.Repos.empty() || !err)) logSummary(rec);
  if (!cfg.Report.empty()) {
    if (Error werr = WriteReport(cfg.Report, rec)) {
      log.Error("Could not write the report: {}", werr.Message());
      if (!err) err = werr;
    }
  }
  if (interrupted) return MakeError<sig::InterruptedError>("Mirror interrupted by signal");
  return err;
}

Error MirrorOne(const Config& cfg, std::stop_token st, const std::string& repoPath, const std::string& repoType,
                RunRecord& rec) {
  log.Info("Starting mirror process");
  log.Info("Mirroring {}\n", repoPath);
  Staged repo{RemoteRepo::Create(cfg, repoPath, repoType), std::nullopt, {}};
  TRY(mirrorRecorded(std::move(repo), st, repoPath, repoType, rec));
  log.Info("Done");
  return {};
}

Error MirrorRepos(const Config& cfg, std::stop_token st, const std::vector<std::string>& repos,
                  const std::string& repoType, RunRecord& rec) {
  for (const auto& r : repos) {
    Error err = MirrorOne(cfg, st, r, repoType, rec);
    if (!err) continue;
    // The one type given for all of them fails each the same way.
    if (!goesOn(st, err) || err.as<InvalidRepositoryTypeError>()) return err;
    log.Error("Mirroring {} failed: {}", r, err.Message());
  }
  return runError(rec);
}

Error MirrorAll(const Config& cfg, std::stop_token st, const std::string& repoType, RunRecord& rec) {
  auto list = GetRepositoryList(cfg, repoType, st);
  if (!list) return list.error();
  const auto n = list->size();
  // While one repository transfers its packages, the next one's index and
  // package lists are staged on a thread of their own, so that a run over
  // many small repositories does not wait for each one's metadata in turn.
  // Console lines and the report still follow the list: each repository is
  // announced, and its outcome recorded, at its turn. A staged repository
  // whose turn never comes rolls its journal back when it is dropped.
  std::optional<Staged> next;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& r = *(*list)[i];
    log.Info("Mirroring {}/{} {}\n", i + 1, n, r.Path);
    Staged cur = next ? std::move(*next) : Staged{RemoteRepo::Create(cfg, r.Path, r.Type), std::nullopt, {}};
    next.reset();
    std::jthread ahead;
    if (i + 1 < n) {
      ahead = std::jthread([&cfg, &next, st, &r = *(*list)[i + 1]] { next = stage(cfg, st, r.Path, r.Type); });
    }
    if (!cur.repo && cur.repo.error().as<InvalidRepositoryTypeError>()) {
      log.Warning("skipping {} due to {}", r.Path, cur.repo.error().Message());
      continue;
    }
    Error err = mirrorRecorded(std::move(cur), st, r.Path, r.Type, rec);
    if (st.stop_requested()) return Canceled();
    if (!err) continue;
    if (!goesOn(st, err)) return err;
    log.Error("Mirroring {} failed: {}", r.Path, err.Message());
  }
  TRY(runError(rec));
  log.Info("Done");
  return {};
}

Result<std::vector<std::string>> DiffOne(const Config& cfg, const std::string& repoPath, const std::string& repoType) {
  log.Info("Starting diff process");
  log.Info("Diffing {}", repoPath);
  auto repo = RemoteRepo::Create(cfg, repoPath, repoType);
  if (!repo) return Fail(repo.error());
  return diffRepo(**repo);
}

Result<std::map<std::string, std::vector<std::string>>> DiffAll(const Config& cfg, const std::string& repoType) {
  auto list = GetRepositoryList(cfg, repoType);
  if (!list) return Fail(list.error());
  log.Info("Starting diff process");
  std::map<std::string, std::vector<std::string>> out;
  const auto n = list->size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto& r = *(*list)[i];
    log.Info("Diffing {}/{} {}\n", i + 1, n, r.Path);
    auto repo = RemoteRepo::Create(cfg, r.Path, r.Type);
    if (!repo) {
      if (repo.error().as<InvalidRepositoryTypeError>()) {
        log.Warning("skipping {} due to {}", r.Path, repo.error().Message());
        continue;
      }
      return Fail(repo.error());
    }
    auto keys = diffRepo(**repo);
    if (!keys) return Fail(keys.error());
    out[r.Path] = std::move(*keys);
  }
  log.Info("Done");
  return out;
}

Result<RepoStack> getRepoStack(const Config& cfg, const std::string& repoType, const std::vector<std::string>& repos,
                               std::stop_token st) {
  repositorypath::PathList list;
  if (!repos.empty()) {
    for (const auto& r : repos) list.push_back(repositorypath::Parse(r));
  } else {
    auto entitled = GetRepositoryList(cfg, repoType, st);
    if (!entitled) return Fail(entitled.error());
    list = std::move(*entitled);
  }
  return RepoStack::Create(cfg, list);
}

Error MirrorPackages(const Config& cfg, std::stop_token st, const std::string& repoType,
                     const std::vector<std::string>& repos, const std::vector<std::string>& pkgNames) {
  auto stack = getRepoStack(cfg, repoType, repos, st);
  if (!stack) return stack.error();
  const auto n = pkgNames.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto& name = pkgNames[i];
    log.Info("Downloading ({}/{}) {}", i + 1, n, name);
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
