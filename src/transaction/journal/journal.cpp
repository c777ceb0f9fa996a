#include "transaction/journal/journal.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/dir.hpp"
#include "base/file.hpp"
#include "base/path.hpp"
#include "logsetup/logsetup.hpp"

namespace kavrel::transaction::journal {

namespace {
const logsetup::Logger& log() {
  static const logsetup::Logger logger = logsetup::GetLogger("kavrel.transaction.journal");
  return logger;
}

bool exists(const std::string& p) {
  return static_cast<bool>(os::Lstat(p));
}

// Record entries name files relative to the record's folder where they lie
// below it, so a mirror folder named relative to the working folder, or one
// that was moved, still recovers.
std::string relativeTo(const std::string& dir, const std::string& p) {
  if (p.empty() || !p.starts_with(dir + "/")) return p;
  return p.substr(dir.size() + 1);
}
std::string resolveIn(const std::string& dir, const std::string& p) {
  if (p.empty() || path::IsAbs(p)) return p;
  return path::Join(dir, p);
}

// The kept copy of final while its commit runs.
std::string backupName(const std::string& final) {
  return path::Join(path::Dir(final),
                    atomic::LeftoverName(path::Base(final), atomic::RandomTag(), atomic::Leftover::Backup));
}
}  // namespace

// One move of a commit: staged onto final, or (staged empty) the removal of
// final. backup names the kept copy of the file final held, when it had one.
struct Journal::Step {
  std::string final;
  std::string staged;
  std::shared_ptr<atomic::StagedFile> file;
  std::string backup;
};

Journal::Journal(std::string recordPath) : recordPath_(std::move(recordPath)) {}

Journal::~Journal() {
  std::lock_guard lock(mu_);
  if (!files_.empty()) rollback();
}

// A process killed while it staged files leaves them beside their final
// paths, where no journal will ever commit them. A folder is swept before
// this journal stages anything there, so none of its own files are taken for
// leftovers, and only names that carry our marker are ever removed.
void Journal::removeStale(const std::string& dir) {
  if (!swept_.insert(dir).second) return;
  auto entries = os::ReadDir(dir);
  if (!entries) return;  // a folder not made yet holds nothing
  for (const auto& e : *entries) {
    if (!e.info.isRegular || !atomic::IsLeftoverName(e.name)) continue;
    if (Error err = os::Remove(path::Join(dir, e.name)))
      log().Warning("cannot remove a stale staged file: {}", err.Message());
  }
}

Result<std::shared_ptr<atomic::StagedFile>> Journal::Create(const std::string& name) {
  std::lock_guard lock(mu_);
  TRY(recover());
  removeStale(path::Dir(name));
  auto f = atomic::Open(name);
  if (!f) return Fail(f.error());
  auto file = std::make_shared<atomic::StagedFile>(std::move(*f));
  auto [it, inserted] = files_.try_emplace(name, file);
  if (inserted) {
    order_.push_back(name);
  } else {
    if (it->second) (void)it->second->Abandon();
    it->second = file;
  }
  return file;
}

Result<std::shared_ptr<atomic::StagedFile>> Journal::CreateDetached(const std::string& name) {
  std::lock_guard lock(mu_);
  TRY(recover());
  removeStale(path::Dir(name));
  auto f = atomic::Open(name);
  if (!f) return Fail(f.error());
  if (auto it = files_.find(name); it != files_.end()) {
    if (it->second) (void)it->second->Abandon();
    files_.erase(it);
    std::erase(order_, name);
  }
  return std::make_shared<atomic::StagedFile>(std::move(*f));
}

Error Journal::StageRemoval(const std::string& name) {
  std::lock_guard lock(mu_);
  TRY(recover());
  auto [it, inserted] = files_.try_emplace(name, nullptr);
  if (inserted) {
    order_.push_back(name);
  } else if (it->second) {
    (void)it->second->Abandon();
    it->second = nullptr;
  }
  return {};
}

void Journal::Unstage(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = files_.find(name);
  if (it == files_.end()) return;
  if (it->second) (void)it->second->Abandon();
  files_.erase(it);
  std::erase(order_, name);
}

Result<std::shared_ptr<io::ReadSeeker>> Journal::OpenTemp(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = files_.find(name);
  if (it == files_.end() || !it->second) return Fail(NewPathError("open-temp", name, FromErrno(ENOENT)));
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
  // Every close (and so every flush to storage) and every check before the
  // first rename: a failure here leaves all final paths as they were.
  std::vector<Step> steps;
  steps.reserve(order_.size());
  TRY(flushTogether());
  for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
    const auto& file = files_.at(*it);
    if (file && file->Done()) continue;  // finished by its caller
    if (file) {
      if (auto err = file->Prepare()) return err;
      steps.push_back({*it, file->Name(), file, {}});
    } else if (exists(*it)) {
      steps.push_back({*it, {}, nullptr, {}});
    }
  }
  log().Debug("journal commit started");
  for (const auto& s : steps) {
    auto target = os::Lstat(s.final);
    if (target && target->isDir) return NewLinkError("rename", s.staged, s.final, FromErrno(EISDIR));
    if (!s.staged.empty()) {
      if (auto staged = os::Lstat(s.staged); !staged) return staged.error();
    }
  }
  Error err = moveAll(steps);
  for (const auto& s : steps) {
    if (!s.backup.empty()) (void)os::Remove(s.backup);
  }
  if (!err) removeRecord();
  files_.clear();
  order_.clear();
  if (!err) log().Debug("journal commit complete");
  return err;
}

// Where the platform can flush a whole file system, the staged files are
// closed without a flush each and then flushed together, once per file
// system they lie on: a repository's index and lists cost one flush instead
// of one each. Elsewhere each file is flushed as it is prepared.
Error Journal::flushTogether() {
  if (!os::CanSyncFileSystem()) return {};
  std::vector<std::string> names;
  for (const auto& name : order_) {
    const auto& file = files_.at(name);
    if (!file || file->Done()) continue;
    if (Error err = file->CloseUnsynced(); err && !atomic::IsClosed(err)) return err;
    names.push_back(file->Name());
  }
  for (Error& err : os::SyncFileSystemsOf(names)) {
    if (err) return err;
  }
  return {};
}

// Keeps the replaced files, writes the record, then moves; a failed move
// puts back what the earlier ones changed.
Error Journal::moveAll(std::vector<Step>& steps) {
  // A run that changes nothing writes nothing, not even the record.
  if (steps.empty()) return {};
  for (auto& s : steps) {
    if (!exists(s.final)) continue;
    s.backup = backupName(s.final);
    if (!s.staged.empty()) {
      // A second name keeps the replaced file while the final name stays in
      // place for readers. Without hard links it cannot be put back.
      if (Error err = os::Link(s.final, s.backup)) {
        log().Debug("cannot keep {} during the commit: {}", s.final, err.Message());
        s.backup.clear();
      }
    }
  }
  TRY(writeRecord(steps));
  for (std::size_t i = 0; i < steps.size(); ++i) {
    auto& s = steps[i];
    Error err = s.file ? s.file->Commit() : os::Rename(s.final, s.backup);
    if (err && atomic::IsClosed(err)) err = {};
    if (err) {
      undo(steps, i);
      removeRecord();
      return err;
    }
  }
  return {};
}

void Journal::undo(std::vector<Step>& steps, std::size_t done) {
  log().Warning("commit failed; putting back the {} file(s) it had replaced", done);
  for (std::size_t i = done; i-- > 0;) {
    auto& s = steps[i];
    Error err = s.backup.empty() ? os::Remove(s.final) : os::Rename(s.backup, s.final);
    if (err)
      log().Error("cannot put back {}: {}", s.final, err.Message());
    else
      s.backup.clear();
  }
}

Error Journal::writeRecord(const std::vector<Step>& steps) const {
  if (recordPath_.empty()) return {};
  const std::string dir = path::Dir(recordPath_);
  auto moves = nlohmann::json::array();
  for (const auto& s : steps) {
    moves.push_back({{"final", relativeTo(dir, s.final)},
                     {"staged", relativeTo(dir, s.staged)},
                     {"backup", relativeTo(dir, s.backup)}});
  }
  const std::string text = nlohmann::json{{"moves", std::move(moves)}}.dump();
  auto f = atomic::Open(recordPath_);
  if (!f) return f.error();
  TRY(f->Write(text));
  return f->Commit();
}

void Journal::removeRecord() const {
  if (recordPath_.empty()) return;
  if (Error err = os::Remove(recordPath_); err && !IsNotExist(err)) {
    log().Warning("cannot remove the commit record: {}", err.Message());
  }
}

Error Journal::Recover() {
  std::lock_guard lock(mu_);
  return recover();
}

// Moves are finished forward: every staged file named in the record was
// complete and flushed before the record was written.
Error Journal::recover() {
  if (recovered_ || recordPath_.empty()) return {};
  recovered_ = true;
  Error err = finishRecordedCommit();
  // A process killed while it wrote the record leaves its staged copy in
  // the record's folder, where nothing else may ever be staged.
  if (!err) removeStale(path::Dir(recordPath_));
  return err;
}

Error Journal::finishRecordedCommit() {
  auto f = os::File::Open(recordPath_);
  if (!f) return IsNotExist(f.error()) ? Error{} : f.error();
  auto text = io::ReadAll(*f);
  if (!text) return text.error();
  auto doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object() || !doc.contains("moves") || !doc["moves"].is_array()) {
    return Errorf("{}: unreadable commit record", recordPath_);
  }
  const std::string dir = path::Dir(recordPath_);
  log().Info("finishing the commit an interrupted run left in {}", dir);
  auto text_of = [&](const nlohmann::json& m, const char* key) {
    auto it = m.find(key);
    return it != m.end() && it->is_string() ? resolveIn(dir, it->get<std::string>()) : std::string();
  };
  for (const auto& m : doc["moves"]) {
    if (!m.is_object()) continue;
    const std::string final = text_of(m, "final");
    const std::string staged = text_of(m, "staged");
    const std::string backup = text_of(m, "backup");
    if (final.empty()) continue;
    Error err;
    if (!staged.empty() && exists(staged))
      err = os::Rename(staged, final);
    else if (staged.empty() && exists(final))
      err = os::Remove(final);
    if (err) return err;
    if (!backup.empty() && exists(backup)) (void)os::Remove(backup);
  }
  removeRecord();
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
    if (it == files_.end() || !it->second) continue;
    log().Debug("discarding {}", it->second->Name());
    (void)it->second->Abandon();
  }
  files_.clear();
  order_.clear();
  log().Debug("journal rollback complete");
}

void Journal::RollbackIf(const Error& err) {
  if (err) (void)Rollback();
}

Error Journal::CommitOrRollback(const Error& err) {
  if (!err) return Commit();
  (void)Rollback();
  return err;
}

}  // namespace kavrel::transaction::journal
