#pragma once
// An open operating-system file, closed by its destructor. Every failure is a
// PathError naming the operation ("open", "read", "write", "seek", "close")
// and the path.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/io.hpp"

namespace kavrel::os {

enum OpenFlags : unsigned {
  ReadOnly = 0,
  WriteOnly = 1u << 0,
  ReadWrite = 1u << 1,
  Create = 1u << 2,
  Exclusive = 1u << 3,
  Truncate = 1u << 4,
  Append = 1u << 5,
};

class File final : public io::ReadSeeker, public io::WriteCloser {
 public:
  File() = default;
  ~File() override;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;

  [[nodiscard]] static Result<File> Open(const std::string& path);  // read only
  static Result<File> OpenFile(const std::string& path, unsigned flags, unsigned perm = 0666);

  [[nodiscard]] Result<std::size_t> Read(std::span<char> buf) override;
  Error Write(std::span<const char> data) override;
  [[nodiscard]] Result<std::int64_t> Seek(std::int64_t offset, io::Whence whence) override;
  Error Close() override;
  // Flushes written data to the storage device.
  Error Sync();

  bool IsOpen() const { return fd_ >= 0; }
  const std::string& Name() const { return path_; }

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

struct FileInfo {
  bool exists = false;
  bool isDir = false;
  bool isRegular = false;
  bool isSymlink = false;
  std::int64_t size = 0;
  std::uint64_t device = 0;  // the file system it lies on
};

// Status of path without following a final link; a missing path is an error
// that IsNotExist recognises.
[[nodiscard]] Result<FileInfo> Lstat(const std::string& path);
Result<FileInfo> Stat(const std::string& path);
// Creates path and its missing parents with perm (less the umask).
Error MkdirAll(const std::string& path, unsigned perm = 0777);
// Replaces newPath by oldPath; a LinkError("rename", ...) on failure.
Error Rename(const std::string& oldPath, const std::string& newPath);
// Makes newPath a second name (hard link) of the file oldPath; a
// LinkError("link", ...) on failure, also where the file system has no
// hard links.
Error Link(const std::string& oldPath, const std::string& newPath);
// Removes a file or an empty folder; a PathError("remove", ...) on failure.
Error Remove(const std::string& path);
// Whether SyncFileSystem can flush a whole file system on this platform;
// where it cannot, flush each file with File::Sync instead.
bool CanSyncFileSystem();
// Flushes to storage the written data of every file, open or closed, on the
// file system that holds path: one flush for many files. A
// PathError("syncfs", path, ...) on failure, and where CanSyncFileSystem is
// false.
Error SyncFileSystem(const std::string& path);
// SyncFileSystem once for each file system the paths lie on (normally one).
// One error per path: that of finding its file system, or of its flush.
std::vector<Error> SyncFileSystemsOf(std::span<const std::string> paths);
// Sets the permission bits of path (no effect where the file system has none).
Error Chmod(const std::string& path, unsigned perm);
// Sets the modification (and access) time of path to unixSeconds; a
// PathError("chtimes", ...) on failure.
Error SetModTime(const std::string& path, std::int64_t unixSeconds);
// The process's file-creation mask, read without changing it for long.
unsigned Umask();

}  // namespace kavrel::os
