#include "transaction/journal/journal.hpp"

#include <algorithm>
#include <cerrno>

#include "base/dir.hpp"
#include "base/file.hpp"
#include "base/path.hpp"
#include "logsetup/logsetup.hpp"

namespace kavrel::transaction::journal {

namespace {
const logsetup::Logger& log() {
  static const logsetup::Logger logger = logsetup::MustGetLogger("dm.transaction");
  return logger;
}
// The final base name of a staged copy ("<base><nine digits>"), or empty.
std::string_view stagedBase(std::string_view name) {
  constexpr std::size_t digits = 9;
  if (name.size() <= digits) return {};
  const auto tail = name.substr(name.size() - digits);
  if (!std::all_of(tail.begin(), tail.end(), [](char c) { return c >= '0' && c <= '9'; })) return {};
  return name.substr(0, name.size() - digits);
}
}  // namespace

std::unique_ptr<Journal> New() {
  return std::make_unique<Journal>();
}

Journal::~Journal() {
  std::lock_guard lock(mu_);
  if (!files_.empty()) rollback();
}

// A process killed while it staged files leaves them beside their final
// paths, where no journal will ever commit them. A folder is swept before
// this journal stages anything there, so none of its own files are taken for
// leftovers.
void Journal::removeStale(const std::string& dir) {
  if (!swept_.insert(dir).second) return;
  auto entries = os::ReadDir(dir);
  if (!entries) return;  // a folder not made yet holds nothing
  for (const auto& e : *entries) {
    if (!e.info.isRegular || stagedBase(e.name).empty()) continue;
    if (Error err = os::Remove(path::Join(dir, e.name))) log().Warning("cannot remove a stale staged file: {}", err.Message());
  }
}

Result<std::shared_ptr<atomic::File>> Journal::Create(const std::string& name) {
  std::lock_guard lock(mu_);
  removeStale(path::Dir(name));
  auto f = atomic::Open(name);
  if (!f) return Fail(f.error());
  auto file = std::make_shared<atomic::File>(std::move(*f));
  auto [it, inserted] = files_.try_emplace(name, file);
  if (inserted) {
    order_.push_back(name);
  } else {
    (void)it->second->Abandon();
    it->second = file;
  }
  return file;
}

Result<std::shared_ptr<io::ReadSeeker>> Journal::OpenTemp(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = files_.find(name);
  if (it == files_.end()) return Fail(NewPathError("open-temp", name, FromErrno(ENOENT)));
  if (auto pos = it->second->Seek(0, io::Whence::Start); !pos) return Fail(pos.error());
  return std::shared_ptr<io::ReadSeeker>(it->second);
}

Error Journal::Commit() {
  std::lock_guard lock(mu_);
  if (auto err = commit()) {
    rollback();
    return err;
  }
  return {};
}

Error Journal::commit() {
  // Every close (and so every flush to storage) before the first rename: a
  // failure here leaves all final paths as they were.
  for (const auto& [name, file] : files_) {
    if (auto err = file->Close(); err && !atomic::IsClosed(err)) return err;
  }
  log().Debug("journal commit started");
  while (!order_.empty()) {
    const std::string& name = order_.back();
    if (auto it = files_.find(name); it != files_.end()) {
      if (auto err = it->second->Commit(); err && !atomic::IsClosed(err)) return err;
      files_.erase(it);
    }
    order_.pop_back();
  }
  files_.clear();
  log().Debug("journal commit complete");
  return {};
}

Error Journal::Rollback() {
  std::lock_guard lock(mu_);
  rollback();
  return {};
}

void Journal::rollback() {
  log().Debug("journal rollback started");
  for (const auto& name : order_) {
    auto it = files_.find(name);
    if (it == files_.end()) continue;
    log().Debug("discarding {}", it->second->Name());
    (void)it->second->Abandon();
  }
  files_.clear();
  order_.clear();
  log().Debug("journal rollback complete");
}

Error Journal::RollbackIf(const Error& err) {
  if (err) return Rollback();
  return {};
}

Error Journal::CommitOrRollback(const Error& err) {
  if (!err) return Commit();
  (void)Rollback();
  return err;
}

}  // namespace kavrel::transaction::journal
