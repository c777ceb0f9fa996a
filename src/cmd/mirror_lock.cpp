/*
 * Takes the mirror folder's lock file. openLockFile opens or creates the lock file according to
 * the mode. LockMirrorFolder polls TryLock every 100 ms until the wait runs out, and
 * lockMirrorFolder supplies that wait from --wait-lock. A shared request that cannot open the file
 * goes on with an empty FileLock instead of failing.
 */
#include "cmd/mirror_lock.hpp"

#include <thread>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/path.hpp"
#include "logsetup/logsetup.hpp"

namespace kavrel::cmd {

namespace {

const auto log = logsetup::GetLogger("kavrel.cmd");

constexpr auto kRetryInterval = std::chrono::milliseconds(100);

Result<os::FileLock> openLockFile(const std::string& folder, os::LockMode mode) {
  const std::string file = path::Join(folder, LockFileName);
  if (mode == os::LockMode::Exclusive) {
    // Only a writer creates the folder, which must exist before the lock file can be made inside
    // it.
    TRY(os::MkdirAll(folder, 0777));
    return os::FileLock::Open(file, mode, os::LockFileCreation::CreateIfMissing);
  }
  // A reader stats the folder first, so a missing mirror fails here rather than being created when
  // the lock file is opened.
  if (auto st = os::Stat(folder); !st) return Fail(st.error());
  auto lock = os::FileLock::Open(file, mode, os::LockFileCreation::CreateIfMissing);
  if (lock) return lock;
  // A mirror the reader may not write into can still hold a lock file.
  return os::FileLock::Open(file, mode, os::LockFileCreation::MustExist);
}

}  // namespace

std::string FolderInUseError::Message() const {
  std::string msg = fmt::format("mirror folder {} is in use by another kavrel run", Folder);
  if (Pid > 0) msg += fmt::format(" (process {})", Pid);
  return msg;
}

Result<os::FileLock> LockMirrorFolder(const std::string& folder, os::LockMode mode, std::chrono::milliseconds wait) {
  // An empty folder means the current directory.
  const std::string dir = folder.empty() ? std::string(".") : folder;
  auto lock = openLockFile(dir, mode);
  if (!lock) {
    if (mode == os::LockMode::Exclusive) return Fail(lock.error());
    log.Debug("reading {} without a lock: {}", dir, lock.error().Message());
    return os::FileLock();
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  bool announced = false;
  bool retried = false;
  for (;;) {
    auto held = lock->TryLock();
    if (!held) return Fail(held.error());
    if (*held) return std::move(*lock);
    const long holder = lock->Holder();
    // No holder to be found: it may have just ended, so try once more at once.
    if (holder == 0 && !retried) {
      retried = true;
      continue;
    }
    // With a wait of 0 the deadline has already passed, so the first conflict after the retry
    // fails at once.
    if (std::chrono::steady_clock::now() >= deadline) return Fail(MakeError<FolderInUseError>(folder, holder));
    // Logged once per call, not on every 100 ms poll.
    if (!announced) {
      log.Info("{}; waiting up to {} seconds", FolderInUseError(folder, holder).Message(),
               std::chrono::duration_cast<std::chrono::seconds>(wait).count());
      announced = true;
    }
    std::this_thread::sleep_for(kRetryInterval);
  }
}

void registerWaitLockOption(Command& cmd) {
  cmd.Options().AddInt("wait-lock", "", 0, "Seconds to wait for another kavrel run to release the mirror folder");
}

Result<os::FileLock> lockMirrorFolder(const Command& cmd, const std::string& folder, os::LockMode mode) {
  auto seconds = cmd.GetInt("wait-lock");
  if (!seconds) return Fail(seconds.error());
  if (*seconds < 0) return Fail(NewError("--wait-lock must not be negative"));
  auto lock = LockMirrorFolder(folder, mode, std::chrono::seconds(*seconds));
  // The hint is logged only when no wait was asked for.
  if (!lock && lock.error().as<FolderInUseError>() && *seconds == 0) {
    log.Info("wait for it to finish, or pass --wait-lock SECONDS to wait for it");
  }
  return lock;
}

}  // namespace kavrel::cmd
