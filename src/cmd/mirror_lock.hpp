#pragma once
// The lock that keeps kavrel runs on one mirror folder apart: a command that
// writes into the folder holds it exclusively for its whole run, one that only
// reads it holds it shared. The lock is the operating system's lock on the
// file ".kavrel.lock" in the folder, so it ends with the process however
// that ends.

#include <chrono>
#include <string>

#include "base/error.hpp"
#include "base/file_lock.hpp"
#include "cmd/command.hpp"

namespace kavrel::cmd {

inline constexpr const char* LockFileName = ".kavrel.lock";

// "mirror folder <folder> is in use by another kavrel run (process <pid>)",
// without the parenthesis when the holder is not known.
class FolderInUseError : public ErrorBase {
 public:
  FolderInUseError(std::string folder, long pid) : Folder(std::move(folder)), Pid(pid) {}
  std::string Message() const override;
  std::string Folder;
  long Pid;  // 0 when unknown
};

// Locks folder in mode, trying again until wait has passed. Exclusive
// creates the folder and the lock file when missing; their errors are
// returned. Shared never creates the folder: when it or the lock file is
// missing and cannot be made (a read-only mirror), the result holds no lock
// and the run goes on without one. Another run's conflicting lock that
// outlasts wait is a FolderInUseError.
[[nodiscard]] Result<os::FileLock> LockMirrorFolder(const std::string& folder, os::LockMode mode,
                                                    std::chrono::milliseconds wait);

// Registers --wait-lock SECONDS (default 0) on cmd, beside its -p/--path.
void registerWaitLockOption(Command& cmd);

// LockMirrorFolder with the command's --wait-lock seconds; a refusal is
// preceded by a hint record on standard error telling how to wait.
[[nodiscard]] Result<os::FileLock> lockMirrorFolder(const Command& cmd, const std::string& folder, os::LockMode mode);

}  // namespace kavrel::cmd
