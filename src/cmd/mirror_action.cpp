#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/escape.hpp"
#include "cmd/actions.hpp"
#include "cmd/mirror_lock.hpp"
#include "cmd/remoteoptions.hpp"
#include "drivers/run.hpp"
#include "keyring/keyring.hpp"
#include "mirror/config.hpp"

namespace kavrel::cmd {
namespace {

// The options that mirror and its subcommands read besides remote access.
struct MirrorOptions {
  std::vector<std::string> repos;
  std::string repoType;
  bool latest = false;
  bool removeOld = false;
  int workers = 0;
  std::string keyring;
  std::string report;
};

Result<MirrorOptions> readMirrorOptions(const Command& cmd) {
  MirrorOptions o;
  auto repos = cmd.GetStringSlice("repo");
  if (!repos) return Fail(repos.error());
  o.repos = std::move(*repos);
  o.repoType = cmd.GetString("type").value_or("");
  auto latest = cmd.GetBool("latest");
  if (!latest) return Fail(latest.error());
  o.latest = *latest;
  auto removeOld = cmd.GetBool("remove-old");
  if (!removeOld) return Fail(removeOld.error());
  o.removeOld = *removeOld;
  auto workers = cmd.GetInt("workers");
  if (!workers) return Fail(workers.error());
  o.workers = *workers;
  auto keyring = cmd.GetString("keyring");
  if (!keyring) return Fail(keyring.error());
  o.keyring = *keyring;
  o.report = env::Expand(cmd.GetString("report").value_or(""));
  return o;
}

// The run configuration: remote access (credentials, --insecure and
// --platform alike for mirror, diff and package) plus the mirror options.
// owner is the command that defines the options: mirror itself, or the
// parent of diff and package.
Result<mirror::ConfigPtr> makeConfig(Command& owner, const Args& args, const MirrorOptions& o) {
  auto cfg = processRemoteAccessOptions(owner, args);
  if (!cfg) return Fail(cfg.error());
  auto c = std::make_shared<mirror::Config>(**cfg);
  c->Latest = o.latest;
  c->RemoveOld = o.removeOld;
  c->Workers = o.workers;
  // The keys are read before any request, so a wrong file fails at once.
  if (!o.keyring.empty()) {
    auto kr = keyring::Keyring::Load(env::Expand(o.keyring));
    if (!kr) return Fail(kr.error());
    c->Keyring = std::move(*kr);
  }
  c->Report = o.report;
  return mirror::ConfigPtr(std::move(c));
}

// diff and package inherit their options from mirror.
Command& optionOwner(Command& cmd) {
  return cmd.Parent() ? *cmd.Parent() : cmd;
}

std::string lastElement(const std::string& key) {
  auto slash = key.rfind('/');
  return slash == std::string::npos ? key : key.substr(slash + 1);
}

void printDiff(const std::string& repo, const std::vector<std::string>& keys) {
  fmt::print("Repository {}: {}\n", EscapeControls(repo),
             keys.empty() ? "no new packages found" : "new packages found");
  for (const auto& key : keys) fmt::print("New package: {}\n", EscapeControls(lastElement(key)));
  std::fflush(stdout);
}

// What every command that writes into the mirror folder starts with: its
// options checked, the run's configuration (options of owner) and the
// folder's exclusive lock, held while the result lives.
struct PreparedRun {
  MirrorOptions options;
  mirror::ConfigPtr cfg;
  os::FileLock lock;
};

Result<PreparedRun> prepareRun(Command& cmd, Command& owner, const Args& args) {
  TRY(checkWorkers(cmd));
  TRY_ASSIGN(auto o, readMirrorOptions(cmd));
  TRY_ASSIGN(auto cfg, makeConfig(owner, args, o));
  TRY_ASSIGN(auto lock, lockMirrorFolder(cmd, cfg->Output, os::LockMode::Exclusive));
  return PreparedRun{std::move(o), std::move(cfg), std::move(lock)};
}

}  // namespace

Error mirrorAction(Command& cmd, const Args& args) {
  TRY_ASSIGN(auto run, prepareRun(cmd, cmd, args));
  return mirror::HandleMirroring(run.options.repoType, run.options.repos, {}, *run.cfg);
}

Error packageAction(Command& cmd, const Args& args) {
  TRY_ASSIGN(auto run, prepareRun(cmd, optionOwner(cmd), args));
  return mirror::HandleMirroring(run.options.repoType, run.options.repos, args, *run.cfg);
}

Error diffAction(Command& cmd, const Args& args) {
  // A diff stages files in the repositories and rolls them back: it writes,
  // so it takes the exclusive lock as well.
  TRY_ASSIGN(auto run, prepareRun(cmd, optionOwner(cmd), args));
  const mirror::Config& m = *run.cfg;
  if (!run.options.repos.empty()) {
    if (run.options.repoType.empty()) return NewError("Please specify repository type with -t yum or -t apt");
    for (const auto& repo : run.options.repos) {
      auto keys = mirror::DiffOne(m, repo, run.options.repoType);
      if (!keys) return keys.error();
      printDiff(repo, *keys);
    }
    return {};
  }
  auto all = mirror::DiffAll(m, run.options.repoType);
  if (!all) return all.error();
  for (const auto& [repo, keys] : *all) printDiff(repo, keys);
  return {};
}

}  // namespace kavrel::cmd
