/*
 * Holds an advisory whole-file lock between processes. Open only opens the lock file, and TryLock
 * takes the lock without waiting. release is run by the destructor and before a move assignment;
 * it drops the lock and closes the handle. Windows locks a single byte at a far offset with
 * LockFileEx. POSIX uses fcntl record locks over the whole file, which also let Holder name the
 * conflicting process. handle_ equals kNone whenever nothing is open.
 */
#include "base/file_lock.hpp"

#include <cerrno>
#include <cstdint>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kavrel::os {

namespace {
// This marks "no open handle" and matches handle_'s default in the class.
constexpr std::intptr_t kNone = -1;
}  // namespace

FileLock::~FileLock() {
  release();
}

// The source is left with kNone and held_ false, so its destructor releases nothing.
FileLock::FileLock(FileLock&& other) noexcept
    : handle_(std::exchange(other.handle_, kNone)),
      mode_(other.mode_),
      held_(std::exchange(other.held_, false)),
      path_(std::move(other.path_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, kNone);
    mode_ = other.mode_;
    held_ = std::exchange(other.held_, false);
    path_ = std::move(other.path_);
  }
  return *this;
}

#ifdef _WIN32

// The lock covers one byte far beyond any content, so the file itself stays
// readable by everyone.
namespace {
constexpr DWORD kLockOffsetHigh = 0x7fffffff;

HANDLE asHandle(std::intptr_t h) {
  return reinterpret_cast<HANDLE>(h);
}

Error lastError() {
  return FromErrorCode(std::error_code(static_cast<int>(GetLastError()), std::system_category()));
}
}  // namespace

Result<FileLock> FileLock::Open(const std::string& path, LockMode mode, LockFileCreation creation) {
  // An exclusive lock opens with write access as well.
  DWORD access = GENERIC_READ | (mode == LockMode::Exclusive ? GENERIC_WRITE : 0);
  DWORD disposition = creation == LockFileCreation::CreateIfMissing ? OPEN_ALWAYS : OPEN_EXISTING;
  // The sharing flags let other processes open, read, write and delete the file while it is held.
  HANDLE h = CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(NewPathError("open", path, lastError()));
  FileLock l;
  l.handle_ = reinterpret_cast<std::intptr_t>(h);
  l.mode_ = mode;
  l.path_ = path;
  return l;
}

Result<bool> FileLock::TryLock() {
  if (held_) return true;
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (mode_ == LockMode::Exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  if (LockFileEx(asHandle(handle_), flags, 0, 1, 0, &at)) {
    held_ = true;
    return true;
  }
  // ERROR_LOCK_VIOLATION means another holder conflicts, which is reported as false rather than as
  // an error.
  if (GetLastError() == ERROR_LOCK_VIOLATION) return false;
  return Fail(NewPathError("lock", path_, lastError()));
}

// Windows gives no holder here, so the answer is always 0.
long FileLock::Holder() const {
  return 0;
}

void FileLock::release() {
  if (handle_ == kNone) return;
  if (held_) {
    OVERLAPPED at{};
    at.OffsetHigh = kLockOffsetHigh;
    UnlockFileEx(asHandle(handle_), 0, 1, 0, &at);
  }
  CloseHandle(asHandle(std::exchange(handle_, kNone)));
  held_ = false;
}

#else

// POSIX record locks over the whole file: unlike flock they tell a refused
// process which process holds the lock (F_GETLK).
namespace {
struct flock wholeFile(short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  // A length of 0 reaches to the end of the file, however far the file grows.
  fl.l_len = 0;
  return fl;
}

short lockType(LockMode mode) {
  return mode == LockMode::Exclusive ? F_WRLCK : F_RDLCK;
}
}  // namespace

Result<FileLock> FileLock::Open(const std::string& path, LockMode mode, LockFileCreation creation) {
  // An F_WRLCK lock needs a descriptor open for writing, so an exclusive lock opens the file
  // read-write.
  int flags = (mode == LockMode::Exclusive ? O_RDWR : O_RDONLY) | O_CLOEXEC;
  if (creation == LockFileCreation::CreateIfMissing) flags |= O_CREAT;
  int fd;
  do {
    fd = ::open(path.c_str(), flags, static_cast<mode_t>(0644));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(NewPathError("open", path, FromErrno(errno)));
  FileLock l;
  l.handle_ = fd;
  l.mode_ = mode;
  l.path_ = path;
  return l;
}

Result<bool> FileLock::TryLock() {
  if (held_) return true;
  struct flock fl = wholeFile(lockType(mode_));
  for (;;) {
    if (::fcntl(static_cast<int>(handle_), F_SETLK, &fl) == 0) {
      held_ = true;
      return true;
    }
    if (errno == EINTR) continue;
    // Systems report a conflicting lock as either EACCES or EAGAIN, so both give false.
    if (errno == EACCES || errno == EAGAIN) return false;
    return Fail(NewPathError("lock", path_, FromErrno(errno)));
  }
}

long FileLock::Holder() const {
  if (handle_ == kNone) return 0;
  struct flock fl = wholeFile(lockType(mode_));
  // F_GETLK tests whether a lock of this mode could be placed. When none conflicts, it sets l_type
  // to F_UNLCK, and the result is 0.
  if (::fcntl(static_cast<int>(handle_), F_GETLK, &fl) != 0 || fl.l_type == F_UNLCK) return 0;
  return fl.l_pid > 0 ? static_cast<long>(fl.l_pid) : 0;
}

void FileLock::release() {
  if (handle_ == kNone) return;
  // Closing the descriptor drops the lock.
  ::close(static_cast<int>(std::exchange(handle_, kNone)));
  held_ = false;
}

#endif

}  // namespace kavrel::os
