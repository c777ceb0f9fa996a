#pragma once
// The run driver between the command actions and the per-repository engine:
// mirroring every entitled repository, named repositories or named
// packages, the two diff drivers, and cancellation of a mirroring run by
// the interrupt signal. A repository that fails keeps its previous state
// and the run goes on with the next one; the run then fails, naming how
// many failed. An interrupt, or a full disk, ends the run at once. An
// unsupported type in an entitled list is logged and skipped. A repository
// run ends with a summary on standard error and, with Config::Report, a
// JSON report written also when it fails or is interrupted.

#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "drivers/run_record.hpp"
#include "mirror/config.hpp"
#include "mirror/stack.hpp"
#include "sig/sig.hpp"

namespace kavrel::mirror {

// The entry of the mirror and mirror package actions: pkgNames given, the
// packages; else repos given, those repositories with repoType; else every
// entitled repository of repoType. The stopping signals are caught while it
// runs; a run they stopped returns sig::InterruptedError ("Mirror interrupted
// by signal"), otherwise the mode's result. repos without repoType fails
// before any network access.
Error HandleMirroring(const std::string& repoType, const std::vector<std::string>& repos,
                      const std::vector<std::string>& pkgNames, const Config& cfg);

// Each adds the repositories it ran to rec.
Error MirrorOne(const Config& cfg, std::stop_token st, const std::string& repoPath, const std::string& repoType,
                RunRecord& rec);
// repos in order, going on after a failure (see above).
Error MirrorRepos(const Config& cfg, std::stop_token st, const std::vector<std::string>& repos,
                  const std::string& repoType, RunRecord& rec);
Error MirrorAll(const Config& cfg, std::stop_token st, const std::string& repoType, RunRecord& rec);
Error MirrorPackages(const Config& cfg, std::stop_token st, const std::string& repoType,
                     const std::vector<std::string>& repos, const std::vector<std::string>& pkgNames);

// The remote paths of the packages that repoPath lacks locally, sorted.
// A diff stages nothing that outlives it: the repository's journal is
// rolled back afterwards.
[[nodiscard]] Result<std::vector<std::string>> DiffOne(const Config& cfg, const std::string& repoPath,
                                                       const std::string& repoType);
// DiffOne for every entitled repository of repoType, by repository path.
[[nodiscard]] Result<std::map<std::string, std::vector<std::string>>> DiffAll(const Config& cfg,
                                                                              const std::string& repoType);

// The repositories named, or every entitled one of repoType (the entitlement
// requests following st), as a stack to search packages in.
[[nodiscard]] Result<RepoStack> getRepoStack(const Config& cfg, const std::string& repoType,
                                             const std::vector<std::string>& repos, std::stop_token st = {});

}  // namespace kavrel::mirror
