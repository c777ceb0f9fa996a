#pragma once
// A set of atomic files staged together and then all moved onto their final
// paths (Commit) or all discarded (Rollback). One mutex serialises every
// public operation, so worker threads may Create files concurrently; writing
// into a created file happens outside the journal. A journal is empty again
// after every Commit or Rollback, successful or not, and is reused.
//
// Commit moves files in the reverse order of their creation: a repository's
// index is staged first, so it moves last and never names files that are not
// yet in place. A rename failing part way leaves the files moved before it
// committed and discards the rest.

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
  Journal() = default;
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  // Discards whatever is still staged.
  ~Journal();

  // Stages a new atomic file for the final path name, replacing (and
  // abandoning) a file staged earlier under the same name; the replacement
  // keeps the earlier one's place in the commit order. The first time the
  // journal stages into a folder, it removes the staged copies a killed
  // process left there (regular files named as a final name and nine digits,
  // which is how atomic files are named), since nothing will ever commit
  // them; one process at a time may stage into a folder. Returns Open's
  // error.
  Result<std::shared_ptr<atomic::File>> Create(const std::string& name);
  // The staged file for name, positioned at its start; reading it moves the
  // file's own position. A seek error, or the path error "open-temp" that
  // IsNotExist recognises when nothing is staged under name.
  Result<std::shared_ptr<io::ReadSeeker>> OpenTemp(const std::string& name);
  // Closes every staged file, then commits them newest first. The first
  // close or rename error that is not "already closed" is returned after the
  // files not yet committed were discarded.
  Error Commit();
  // Abandons every staged file; files already committed stay. Never fails.
  Error Rollback();
  // Rollback when err is present (err itself is not returned).
  Error RollbackIf(const Error& err);
  // Commit when err is absent; otherwise Rollback and return err.
  Error CommitOrRollback(const Error& err);

 private:
  Error commit();
  void rollback();
  void removeStale(const std::string& dir);

  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<atomic::File>> files_;
  std::vector<std::string> order_;  // names in order of first creation
  std::unordered_set<std::string> swept_;  // folders cleared of leftover staged copies
};

std::unique_ptr<Journal> New();

}  // namespace kavrel::transaction::journal
