/*
 * Writes a file under a hidden staging name in its target directory and publishes it by rename.
 * Open creates the staged file with a random tag; reads and writes go straight to it; Commit runs
 * Prepare, which closes it (syncing when asked), sets its mode and modification time, and then
 * renames it onto the final name. Abandon, or a destructor or move assignment on an unpublished
 * file, closes and removes it instead. The renamed_ flag marks the object as finished either way,
 * so any later Commit or Abandon returns a closed error. LeftoverName and IsLeftoverName build and
 * recognise the staged and backup names.
 */
#include "transaction/atomic/atomic.hpp"

#include <mutex>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "base/platform.hpp"

namespace kavrel::transaction::atomic {

namespace {

// Bounds the retries when a generated staging name already exists.
constexpr int kMaxAttempts = 10000;
// The staged file is readable by its owner only until Prepare widens its mode.
constexpr unsigned kStagedPerm = 0600;
constexpr unsigned kCommittedPerm = 0666;

constexpr std::string_view kStagedInfix = ".kavrel-tmp.";
constexpr std::string_view kBackupInfix = ".kavrel-old.";
// The longest file name most file systems take.
constexpr std::size_t kMaxNameBytes = 255;

bool isSeparator(char c) {
  return c == '/' || c == platform::Separator();
}

// The umask never changes while we run; reading it sets it, so read it once.
unsigned committedPerm() {
  // With a umask of 022 this gives 0644.
  static const unsigned mask = os::Umask();
  return kCommittedPerm & ~mask;
}

// The cause inside a file-level error, or the error itself.
Error underlyingError(const Error& err) {
  if (!err) return err;
  // Unwraps file-level errors so callers such as IsClosed test the cause and not the wrapper.
  if (const auto* p = dynamic_cast<const PathError*>(err.get())) return p->Err;
  if (const auto* l = dynamic_cast<const LinkError*>(err.get())) return l->Err;
  return err;
}

}  // namespace

std::string RandomTag() {
  static std::mutex mu;
  static std::mt19937_64 gen{[] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }()};
  std::lock_guard lock(mu);
  // The low 48 bits, printed as 12 zero-padded lowercase hex digits; the mutex serialises the
  // shared generator across threads.
  return fmt::format("{:012x}", gen() & 0xffff'ffff'ffffULL);
}

std::string LeftoverName(std::string_view base, std::string_view tag, Leftover kind) {
  const std::string_view infix = kind == Leftover::Staged ? kStagedInfix : kBackupInfix;
  const std::size_t fixed = 1 + infix.size() + tag.size();
  // For a 12-byte infix and a 12-byte tag the fixed part is 25 bytes, so base is cut to 230 bytes
  // and the whole name stays at 255.
  if (base.size() + fixed > kMaxNameBytes) base = base.substr(0, kMaxNameBytes > fixed ? kMaxNameBytes - fixed : 0);
  std::string out;
  out.reserve(base.size() + fixed);
  out += '.';
  out += base;
  out += infix;
  out += tag;
  return out;
}

bool IsLeftoverName(std::string_view fileName) {
  if (!fileName.starts_with('.')) return false;
  for (auto infix : {kStagedInfix, kBackupInfix}) {
    // rfind finds the last infix, so a base that itself contains the infix still parses; a match
    // at 0 has no base before it and is skipped.
    const auto at = fileName.rfind(infix);
    if (at == std::string_view::npos || at == 0) continue;
    const auto tag = fileName.substr(at + infix.size());
    // The tag must be non-empty lowercase hex; its length is not checked.
    if (!tag.empty() && tag.find_first_not_of("0123456789abcdef") == std::string_view::npos) return true;
  }
  return false;
}

bool IsClosed(const Error& err) {
  Error under = underlyingError(err);
  return under && dynamic_cast<const ClosedError*>(under.get()) != nullptr;
}

Result<StagedFile> Open(const std::string& name, Durability durability) {
  std::string dir;
  std::string base = name;
  // Scans back for the last separator: "a/b/c" gives dir "a/b/" and base "c"; with no separator
  // the file goes in "./" and no directory is made.
  for (std::size_t i = name.size(); i > 0; --i) {
    if (isSeparator(name[i - 1])) {
      dir = name.substr(0, i);
      base = name.substr(i);
      break;
    }
  }
  if (dir.empty()) {
    dir = std::string(".") + platform::Separator();
  } else if (auto err = os::MkdirAll(dir, 0777)) {
    return Fail(err);
  }
  Error last;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    auto f = os::File::OpenFile(dir + LeftoverName(base, RandomTag()), os::ReadWrite | os::Create | os::Exclusive,
                                kStagedPerm);
    if (f) return StagedFile(std::move(*f), name, durability);
    last = f.error();
    // Only a name collision is retried; any other open error ends the loop at once.
    if (!IsExist(last)) break;
  }
  return Fail(last);
}

StagedFile::StagedFile(os::File file, std::string finalName, Durability durability)
    : file_(std::move(file)), finalName_(std::move(finalName)), live_(true), durability_(durability) {}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : file_(std::move(other.file_)),
      finalName_(std::move(other.finalName_)),
      renamed_(other.renamed_),
      dirty_(other.dirty_),
      prepared_(other.prepared_),
      live_(std::exchange(other.live_, false)),
      durability_(other.durability_),
      closeFailed_(std::move(other.closeFailed_)),
      committedMode_(other.committedMode_),
      modTime_(other.modTime_) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    // Before taking over another staged file, this object removes its own file if that file was
    // never published.
    if (live_ && !renamed_) (void)Abandon();
    file_ = std::move(other.file_);
    finalName_ = std::move(other.finalName_);
    renamed_ = other.renamed_;
    dirty_ = other.dirty_;
    prepared_ = other.prepared_;
    live_ = std::exchange(other.live_, false);
    durability_ = other.durability_;
    closeFailed_ = std::move(other.closeFailed_);
    committedMode_ = other.committedMode_;
    modTime_ = other.modTime_;
  }
  return *this;
}

StagedFile::~StagedFile() {
  // A destructor that ran because of a failure must not publish a file.
  if (live_ && !renamed_) (void)Abandon();
}

Result<std::size_t> StagedFile::Read(std::span<char> buf) {
  return file_.Read(buf);
}

Error StagedFile::Write(std::span<const char> data) {
  // Marks that data was written, so closeFile syncs only files that have content to flush.
  dirty_ = true;
  return file_.Write(data);
}

Result<std::int64_t> StagedFile::Seek(std::int64_t offset, io::Whence whence) {
  return file_.Seek(offset, whence);
}

Error StagedFile::Sync() {
  return file_.Sync();
}

Error StagedFile::Close() {
  return closeFile(durability_);
}

Error StagedFile::CloseUnsynced() {
  return closeFile(Durability::Unsynced);
}

Error StagedFile::closeFile(Durability durability) {
  if (file_.IsOpen() && dirty_ && durability == Durability::Synced) {
    // A failed sync still closes the file and is kept in closeFailed_, so a later Prepare refuses
    // to publish.
    if (auto err = file_.Sync()) {
      (void)file_.Close();
      closeFailed_ = err;
      return err;
    }
  }
  auto err = file_.Close();
  // Closing a file that is already closed is not recorded, so calling Close twice does no harm.
  if (err && !atomic::IsClosed(err)) closeFailed_ = err;
  return err;
}

Error StagedFile::Prepare() {
  if (renamed_) return NewPathError("commit", finalName_, Closed());
  // prepared_ makes Prepare run once, so a Commit whose rename failed can be retried without
  // setting the mode and time again.
  if (prepared_) return {};
  if (auto err = Close(); err && !atomic::IsClosed(err)) return err;
  // The data of a file whose flush or close failed may not be what was
  // written; a retried Commit must not publish it.
  if (closeFailed_) return closeFailed_;
  // An explicit committedMode_ wins; otherwise the mode is 0666 minus the umask.
  if (auto err = os::Chmod(Name(), committedMode_.value_or(committedPerm()))) return err;
  if (modTime_) {
    if (auto err = os::SetModTime(Name(), *modTime_)) return err;
  }
  prepared_ = true;
  return {};
}

Error StagedFile::Commit() {
  if (auto err = Prepare()) return err;
  // On a failed rename renamed_ stays false, so the destructor later removes the staged file.
  if (auto err = os::Rename(Name(), finalName_)) return err;
  renamed_ = true;
  return {};
}

Error StagedFile::Abandon() {
  if (renamed_) return NewPathError("abandon", finalName_, Closed());
  // Unsynced, because the data is about to be thrown away.
  if (auto err = closeFile(Durability::Unsynced); err && !atomic::IsClosed(err)) return err;
  // A staged file that is already gone counts as removed.
  if (auto err = os::Remove(Name()); err && !IsNotExist(err)) return err;
  // Setting renamed_ after removal stops the destructor from trying again.
  renamed_ = true;
  return {};
}

}  // namespace kavrel::transaction::atomic
