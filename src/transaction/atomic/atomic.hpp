#pragma once
// A file written under a temporary name beside its final path and then either
// moved onto that path by one rename (Commit) or deleted (Abandon), so a
// reader of the final path sees the old file or the whole new one, never a
// part. Failures are PathError/LinkError values from the file layer; Commit
// and Abandon refuse to run a second time with the "file already closed"
// cause, which IsClosed recognises.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/file.hpp"
#include "base/io.hpp"

namespace kavrel::transaction::atomic {

// Whether Close (and so Commit) forces written data to storage first.
// Synced is what a mirror wants: after a power loss the final path holds the
// old file or the complete new one, never an empty or partly written file.
enum class Durability { Synced, Unsynced };

class StagedFile;

// Creates the missing folders of name's directory and a temporary file there,
// named StagedName(base name of name, random text), created exclusively with
// owner-only permissions (up to 10000 names are tried). Folder and file
// creation errors are returned unchanged.
[[nodiscard]] Result<StagedFile> Open(const std::string& name, Durability durability = Durability::Synced);

// What a file of ours that is not (yet) a final file is, and so whether a
// sweep of leftovers may delete it. Nothing else is ever swept.
enum class Leftover {
  Staged,  // a temporary file that a commit would move onto its final name
  Backup,  // a replaced file kept until its commit completes
};

// The name of a leftover of kind for the final base name base:
// ".<base>.kavrel-tmp.<tag>" or ".<base>.kavrel-old.<tag>", hidden, with a
// fixed infix no mirrored or administrator's file carries. A base too long
// for the file system's name limit is shortened; the marker stays.
std::string LeftoverName(std::string_view base, std::string_view tag, Leftover kind = Leftover::Staged);
// Whether the base name fileName is a leftover of ours: the one test every
// sweep uses.
bool IsLeftoverName(std::string_view fileName);
// Random text for LeftoverName from one process-wide generator.
std::string RandomTag();

class StagedFile final : public io::ReadSeeker, public io::WriteCloser {
 public:
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  // Abandons a file that was neither committed nor abandoned; never commits.
  ~StagedFile() override;

  [[nodiscard]] Result<std::size_t> Read(std::span<char> buf) override;
  Error Write(std::span<const char> data) override;
  [[nodiscard]] Result<std::int64_t> Seek(std::int64_t offset, io::Whence whence) override;
  // Closes the temporary file (after flushing written data to storage when
  // Synced). The file stays staged until Commit or Abandon.
  Error Close() override;
  // Closes the temporary file without the flush, for a caller that flushes
  // the whole file system before it commits (one flush for many files).
  Error CloseUnsynced();
  // Flushes written data to storage.
  Error Sync();

  // The permission bits Commit gives the file instead of the ordinary ones
  // (for documents only their owner may read).
  void SetCommittedMode(unsigned perm) { committedMode_ = perm; }
  // The modification time Commit gives the file (seconds since the epoch),
  // so a mirrored file keeps its upstream's time.
  void SetModTime(std::int64_t unixSeconds) { modTime_ = unixSeconds; }

  // Closes the file if still open, gives it ordinary permissions (0666 less
  // the umask) and renames it onto FinalName, replacing what is there. A
  // failed rename leaves the file staged, so Commit or Abandon may follow; a
  // file whose flush or close failed is never committed (Abandon it).
  Error Commit();
  // Does everything of Commit but the rename (close, permissions), so that a
  // later Commit is one rename; Commit does it when it was not done.
  Error Prepare();
  // Closes and deletes the temporary file; the final path is never touched.
  Error Abandon();

  const std::string& FinalName() const { return finalName_; }
  // The temporary file's path.
  const std::string& Name() const { return file_.Name(); }
  bool IsOpen() const { return file_.IsOpen(); }
  // Whether Commit or Abandon has completed.
  bool Done() const { return renamed_; }

 private:
  friend Result<StagedFile> Open(const std::string& name, Durability durability);
  StagedFile(os::File file, std::string finalName, Durability durability);
  Error closeFile(Durability durability);

  os::File file_;
  std::string finalName_;
  bool renamed_ = false;
  bool dirty_ = false;
  bool prepared_ = false;
  bool live_ = false;  // false once moved from
  Durability durability_ = Durability::Synced;
  Error closeFailed_;  // a failed flush or close: Commit refuses from then on
  std::optional<unsigned> committedMode_;
  std::optional<std::int64_t> modTime_;
};

// Whether err, or the cause inside a file-level error, means that the file
// was already closed.
bool IsClosed(const Error& err);

}  // namespace kavrel::transaction::atomic
