#pragma once
// An advisory lock on a whole file, shared or exclusive, between processes.
// The operating system drops it when the holder closes the file or dies, so
// a killed run never leaves a folder locked. Within one process a lock file
// must be opened through one FileLock only: closing any other descriptor of
// the same file would drop the lock on POSIX. Failures are PathErrors naming
// the operation and the lock file.

#include <cstdint>
#include <string>

#include "base/error.hpp"

namespace kavrel::os {

enum class LockMode { Shared, Exclusive };

enum class LockFileCreation { CreateIfMissing, MustExist };

class FileLock {
 public:
  FileLock() = default;  // holds nothing
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;

  // Opens path for a lock of mode (creating it owner read-write and
  // world-readable with CreateIfMissing) without locking it yet. A shared
  // lock may use a file it can only read.
  [[nodiscard]] static Result<FileLock> Open(const std::string& path, LockMode mode, LockFileCreation creation);

  // Tries once to take the lock: true when held afterwards, false when
  // another process holds a conflicting one.
  [[nodiscard]] Result<bool> TryLock();
  // The process id of a process holding a lock that conflicts with this
  // one's mode; 0 when there is none or the platform cannot tell.
  long Holder() const;

  bool Held() const { return held_; }
  const std::string& Path() const { return path_; }

 private:
  void release();

  std::intptr_t handle_ = -1;  // a descriptor, or a HANDLE on Windows
  LockMode mode_ = LockMode::Shared;
  bool held_ = false;
  std::string path_;
};

}  // namespace kavrel::os
