#pragma once
// A set of atomic files staged together and then all moved onto their final
// paths (Commit) or all discarded (Rollback). One mutex serialises every
// public operation, so worker threads may Create files concurrently; writing
// into a created file happens outside the journal. A journal is empty again
// after every Commit or Rollback, successful or not, and is reused.
//
// Commit moves files in the reverse order of their creation: a repository's
// index is staged first, so it moves last and never names files that are not
// yet in place. A commit is all or nothing for the files it replaces: every
// target is checked before the first rename, replaced files are kept (as
// hard links under a leftover name) until the last rename, and a rename that
// fails part way puts back what the earlier ones replaced. With a record
// path, a small commit record is written before the first rename and removed
// after the last, so that a process killed in between leaves a record from
// which the next journal on that path finishes the commit (Recover) before it
// stages anything.

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "base/io.hpp"
#include "transaction/atomic/atomic.hpp"

namespace kavrel::transaction::journal {

class Journal {
 public:
  // recordPath, when not empty, is where the commit record is written; one
  // journal at a time (one process, under the mirror folder's lock) may use it.
  explicit Journal(std::string recordPath = {});
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  // Discards whatever is still staged.
  ~Journal();

  // Stages a new atomic file for the final path name, replacing (and
  // abandoning) a file or removal staged earlier under the same name; the
  // replacement keeps the earlier one's place in the commit order. Before
  // the first staging, an unfinished commit on the record path is finished
  // (Recover). The first time the journal stages into a folder, it removes
  // the leftovers a killed process left there (atomic::IsLeftoverName, and
  // nothing else), since nothing will ever commit them; one process at a
  // time may stage into a folder. Returns Open's or Recover's error.
  [[nodiscard]] Result<std::shared_ptr<atomic::StagedFile>> Create(const std::string& name);
  // Stages a new atomic file for name that its caller commits or abandons
  // itself (a package file placed as soon as it is verified): recovers and
  // sweeps the folder as Create does, but keeps no reference to the file,
  // so any number of them cost the journal nothing. Whatever is staged
  // under name is abandoned and forgotten, so that no commit moves it over
  // this file. A detached file left neither committed nor abandoned is
  // abandoned when its last reference goes.
  [[nodiscard]] Result<std::shared_ptr<atomic::StagedFile>> CreateDetached(const std::string& name);
  // Stages the removal of the file at name: the commit removes it at this
  // point of the commit order (and a failed commit puts it back). A removal
  // of a file that is not there does nothing.
  Error StageRemoval(const std::string& name);
  // Abandons the file or removal staged under name and forgets it, so the
  // commit leaves the final path as it is (a fetched copy that turned out
  // to equal the file in place). Nothing staged under name: no effect.
  void Unstage(const std::string& name);
  // The staged file for name, positioned at its start; reading it moves the
  // file's own position. A seek error, or the path error "open-temp" that
  // IsNotExist recognises when nothing is staged under name.
  [[nodiscard]] Result<std::shared_ptr<io::ReadSeeker>> OpenTemp(const std::string& name);
  // Closes every staged file, checks every target, then commits them newest
  // first. On any error the final paths are as they were before the commit
  // (where the file system can keep a second name of a replaced file),
  // every staged file is discarded, and the first error is returned.
  Error Commit();
  // Abandons every staged file; files already committed stay. Never fails.
  Error Rollback();
  // Rollback when err is present.
  void RollbackIf(const Error& err);
  // Commit when err is absent; otherwise Rollback and return err.
  Error CommitOrRollback(const Error& err);
  // Finishes the commit an earlier process left unfinished on the record
  // path: the files it had not yet moved are moved, the kept copies of
  // replaced files removed, then the record. Nothing to do without a record.
  // Runs once per journal; a later call returns at once.
  Error Recover();

 private:
  struct Step;
  Error commit();
  Error flushTogether();
  Error moveAll(std::vector<Step>& steps);
  void undo(std::vector<Step>& steps, std::size_t done);
  void rollback();
  void removeStale(const std::string& dir);
  Error recover();
  Error finishRecordedCommit();
  Error writeRecord(const std::vector<Step>& steps) const;
  void removeRecord() const;

  std::mutex mu_;
  std::string recordPath_;
  bool recovered_ = false;
  // Staged files by final name; a null file is a staged removal.
  std::unordered_map<std::string, std::shared_ptr<atomic::StagedFile>> files_;
  std::vector<std::string> order_;         // names in order of first creation
  std::unordered_set<std::string> swept_;  // folders cleared of leftovers
};

}  // namespace kavrel::transaction::journal
