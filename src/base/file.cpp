/*
 * Wraps operating-system file calls for both POSIX and Windows. The macros pick each platform's
 * open, read, write, close and seek names. File owns a descriptor, which is -1 when it has none,
 * together with the path it was opened by, so that each failure becomes a PathError naming the
 * operation and that path. Free functions cover status, folder creation, renaming, linking,
 * removal, permissions, times and whole-file-system flushes. SyncFileSystemsOf groups paths by the
 * device that Lstat reports, so that each file system is flushed once.
 */
#include "base/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>

#ifdef _WIN32
#include <direct.h>
#include <io.h>
#include <sys/utime.h>
#include <windows.h>
#define KAVREL_OPEN ::_open
#define KAVREL_READ ::_read
#define KAVREL_WRITE ::_write
#define KAVREL_CLOSE ::_close
#define KAVREL_LSEEK ::_lseeki64
#else
#include <unistd.h>
#define KAVREL_OPEN ::open
#define KAVREL_READ ::read
#define KAVREL_WRITE ::write
#define KAVREL_CLOSE ::close
#define KAVREL_LSEEK ::lseek
#endif

#include "base/path.hpp"

namespace kavrel::os {

File::~File() {
  if (fd_ >= 0) KAVREL_CLOSE(fd_);
}

// The moved-from File is left with -1, so its destructor closes nothing and the descriptor is
// closed exactly once.
File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

// The self-check keeps a self-move from closing the descriptor it would then keep.
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) KAVREL_CLOSE(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

Result<File> File::Open(const std::string& path) {
  return OpenFile(path, ReadOnly);
}

Result<File> File::OpenFile(const std::string& path, unsigned flags, unsigned perm) {
  int oflags = 0;
  // ReadWrite wins when both write bits are set. With neither bit set the file opens read-only,
  // since ReadOnly is 0.
  if (flags & ReadWrite)
    oflags |= O_RDWR;
  else if (flags & WriteOnly)
    oflags |= O_WRONLY;
  else
    oflags |= O_RDONLY;
  if (flags & Create) oflags |= O_CREAT;
  if (flags & Exclusive) oflags |= O_EXCL;
  if (flags & Truncate) oflags |= O_TRUNC;
  if (flags & Append) oflags |= O_APPEND;
#ifdef _WIN32
  oflags |= O_BINARY;
#else
  // O_CLOEXEC keeps the descriptor out of programs this process executes. O_BINARY on Windows
  // stops newline translation.
  oflags |= O_CLOEXEC;
#endif
  int fd;
  // An open interrupted by a signal (EINTR) is retried; any other failure is returned.
  do {
    fd = KAVREL_OPEN(path.c_str(), oflags, static_cast<mode_t>(perm));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(NewPathError("open", path, FromErrno(errno)));
  return File(fd, path);
}

Result<std::size_t> File::Read(std::span<char> buf) {
  if (fd_ < 0) return Fail(NewPathError("read", path_, Closed()));
  for (;;) {
    auto n = KAVREL_READ(fd_, buf.data(), static_cast<unsigned>(buf.size()));
    // A result of 0 means end of input and is returned as it is; only EINTR repeats the read.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Fail(NewPathError("read", path_, FromErrno(errno)));
  }
}

Error File::Write(std::span<const char> data) {
  if (fd_ < 0) return NewPathError("write", path_, Closed());
  // The system call may write fewer bytes than asked, so each pass drops the bytes already
  // written. For example, 10 bytes written as 6 and then 4 take two passes.
  while (!data.empty()) {
    auto n = KAVREL_WRITE(fd_, data.data(), static_cast<unsigned>(data.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return NewPathError("write", path_, FromErrno(errno));
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::int64_t> File::Seek(std::int64_t offset, io::Whence whence) {
  if (fd_ < 0) return Fail(NewPathError("seek", path_, Closed()));
  int w = whence == io::Whence::Start ? SEEK_SET : whence == io::Whence::Current ? SEEK_CUR : SEEK_END;
  auto pos = KAVREL_LSEEK(fd_, offset, w);
  if (pos < 0) return Fail(NewPathError("seek", path_, FromErrno(errno)));
  return static_cast<std::int64_t>(pos);
}

Error File::Close() {
  if (fd_ < 0) return NewPathError("close", path_, Closed());
  // The descriptor is given up before closing, so even a failed close leaves the File closed, and
  // a second Close reports Closed. EINTR from close counts as success.
  int fd = std::exchange(fd_, -1);
  if (KAVREL_CLOSE(fd) != 0 && errno != EINTR) return NewPathError("close", path_, FromErrno(errno));
  return {};
}

Error File::Sync() {
  if (fd_ < 0) return NewPathError("sync", path_, Closed());
#ifdef _WIN32
  if (::_commit(fd_) != 0) return NewPathError("sync", path_, FromErrno(errno));
#else
  if (::fsync(fd_) != 0) return NewPathError("sync", path_, FromErrno(errno));
#endif
  return {};
}

namespace {
FileInfo ToInfo(const struct stat& st) {
  FileInfo info;
  info.exists = true;
  info.isDir = S_ISDIR(st.st_mode);
  info.isRegular = S_ISREG(st.st_mode);
#ifdef S_ISLNK
  // Where S_ISLNK is not defined, isSymlink stays false.
  info.isSymlink = S_ISLNK(st.st_mode);
#endif
  info.size = static_cast<std::int64_t>(st.st_size);
  info.device = static_cast<std::uint64_t>(st.st_dev);
  return info;
}
}  // namespace

Result<FileInfo> Lstat(const std::string& path) {
  struct stat st {};
#ifdef _WIN32
  // Windows uses stat here, so a final link is followed there, just as Stat does.
  int rc = ::stat(path.c_str(), &st);
#else
  int rc = ::lstat(path.c_str(), &st);
#endif
  if (rc != 0) return Fail(NewPathError("lstat", path, FromErrno(errno)));
  return ToInfo(st);
}

Result<FileInfo> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(NewPathError("stat", path, FromErrno(errno)));
  return ToInfo(st);
}

Error MkdirAll(const std::string& path, unsigned perm) {
  // An existing folder, or a link to one because Stat follows links, succeeds at once. Any other
  // existing file gives ENOTDIR.
  if (auto info = Stat(path); info) {
    if (info->isDir) return {};
    return NewPathError("mkdir", path, FromErrno(ENOTDIR));
  }
  std::string parent = path::Dir(path);
  // The recursion stops at an empty parent, at "." or "/", or when Dir returns the path itself.
  // Parents are therefore created before their children.
  if (!parent.empty() && parent != path && parent != "." && parent != "/") {
    if (auto err = MkdirAll(parent, perm)) return err;
  }
#ifdef _WIN32
  (void)perm;
  int rc = ::_mkdir(path.c_str());
#else
  int rc = ::mkdir(path.c_str(), static_cast<mode_t>(perm));
#endif
  if (rc != 0) {
    // errno is saved first because the Stat below may overwrite it. If a folder exists despite the
    // failure, for example one made at the same moment by someone else, the call succeeds.
    int e = errno;
    if (auto info = Stat(path); info && info->isDir) return {};
    return NewPathError("mkdir", path, FromErrno(e));
  }
  return {};
}

Error Rename(const std::string& oldPath, const std::string& newPath) {
  if (std::rename(oldPath.c_str(), newPath.c_str()) != 0) {
    return NewLinkError("rename", oldPath, newPath, FromErrno(errno));
  }
  return {};
}

Error Link(const std::string& oldPath, const std::string& newPath) {
#ifdef _WIN32
  if (!::CreateHardLinkA(newPath.c_str(), oldPath.c_str(), nullptr)) {
    // GetLastError is not translated here; every Windows failure is reported as EIO.
    return NewLinkError("link", oldPath, newPath, FromErrno(EIO));
  }
#else
  if (::link(oldPath.c_str(), newPath.c_str()) != 0) return NewLinkError("link", oldPath, newPath, FromErrno(errno));
#endif
  return {};
}

Error Remove(const std::string& path) {
  if (std::remove(path.c_str()) != 0) return NewPathError("remove", path, FromErrno(errno));
  return {};
}

bool CanSyncFileSystem() {
#ifdef __linux__
  return true;
#else
  return false;
#endif
}

Error SyncFileSystem(const std::string& path) {
#ifdef __linux__
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return NewPathError("syncfs", path, FromErrno(errno));
  // Since Linux 5.8 a write-back error of any file on the file system since
  // the last call is reported here.
  int rc = ::syncfs(fd);
  // errno is kept before close, which may change it.
  int e = errno;
  ::close(fd);
  if (rc != 0) return NewPathError("syncfs", path, FromErrno(e));
  return {};
#else
  return NewPathError("syncfs", path, FromErrno(ENOSYS));
#endif
}

std::vector<Error> SyncFileSystemsOf(std::span<const std::string> paths) {
  // Each entry starts as a default Error, which is what a path gets when it has no failure.
  std::vector<Error> errs(paths.size());
  std::vector<std::optional<std::uint64_t>> device(paths.size());
  std::map<std::uint64_t, Error> flushed;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    auto info = Lstat(paths[i]);
    if (!info) {
      errs[i] = info.error();
      continue;
    }
    device[i] = info->device;
    // Only the first path seen on each device triggers a flush, and later paths on that device
    // reuse its result. For paths a and b on device 5 and c on device 7, there are two flushes,
    // and a and b both get device 5's result.
    if (!flushed.contains(info->device)) flushed[info->device] = SyncFileSystem(paths[i]);
  }
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // A path whose Lstat failed has no device and keeps its Lstat error.
    if (device[i]) errs[i] = flushed[*device[i]];
  }
  return errs;
}

Error Chmod(const std::string& path, unsigned perm) {
#ifdef _WIN32
  (void)path;
  (void)perm;
#else
  if (::chmod(path.c_str(), static_cast<mode_t>(perm)) != 0) return NewPathError("chmod", path, FromErrno(errno));
#endif
  return {};
}

Error SetModTime(const std::string& path, std::int64_t unixSeconds) {
#ifdef _WIN32
  struct _utimbuf times {};
  times.actime = static_cast<time_t>(unixSeconds);
  times.modtime = static_cast<time_t>(unixSeconds);
  if (::_utime(path.c_str(), &times) != 0) return NewPathError("chtimes", path, FromErrno(errno));
#else
  // Both the access and the modification time are set, to whole seconds. Flags 0 follow a final
  // link.
  struct timespec times[2] = {};
  times[0].tv_sec = static_cast<time_t>(unixSeconds);
  times[1].tv_sec = static_cast<time_t>(unixSeconds);
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return NewPathError("chtimes", path, FromErrno(errno));
#endif
  return {};
}

unsigned Umask() {
#ifdef _WIN32
  return 0;
#else
  // umask can only be read by setting it; the lock keeps two readers in this
  // process from seeing each other's temporary value.
  static std::mutex mu;
  std::lock_guard lock(mu);
  // Any value works here because it is restored on the next line. The mutex covers only callers of
  // this function.
  mode_t old = ::umask(022);
  ::umask(old);
  return static_cast<unsigned>(old);
#endif
}

}  // namespace kavrel::os
