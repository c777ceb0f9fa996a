/*
 * LocalRepo maps a repository path below a mirror root to a folder, picks a metadata object by
 * repository type, and resolves every metadata path so it stays inside that folder. Parse must run
 * before ParsePrimaryFiles or GetPackages yield anything. Cleanup reads the repository's own
 * lists: the repomd primary list for yum, the parsed package lists for apt. It removes listed
 * files that are not among the newest. Verify checks the listed metadata files first, then package
 * files, on the shared worker pool. Each read goes through a reader that fails once the stop token
 * fires.
 */
#include "mirror/local.hpp"

#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/path.hpp"
#include "logsetup/logsetup.hpp"
#include "mirror/config.hpp"
#include "mirror/errors.hpp"
#include "mirror/pool.hpp"
#include "progress/console.hpp"
#include "progress/progress.hpp"
#include "repomd/repomd.hpp"
#include "repository/apt/apt.hpp"
#include "repository/verify.hpp"
#include "repository/yum/yum.hpp"

namespace kavrel::mirror {
namespace {

const auto log = logsetup::GetLogger("kavrel.mirror");

// A reader that stops handing out bytes once the run is cancelled; a read
// in progress is not interrupted, the next one fails.
class CancelWrapper final : public io::Reader {
 public:
  CancelWrapper(io::Reader& r, std::stop_token st) : r_(r), ctx_(std::move(st)) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    if (ctx_.stop_requested()) return Fail(Canceled());
    return r_.Read(buf);
  }

 private:
  io::Reader& r_;
  std::stop_token ctx_;
};

}  // namespace

bool detail::isYum(std::string_view repoType) {
  return repoType == "yum" || repoType == "win" || repoType == "qormd";
}
bool detail::isApt(std::string_view repoType) {
  return repoType == "apt";
}

Result<std::unique_ptr<repository::Metadata>> detail::makeMetadata(std::string_view repoType) {
  if (detail::isYum(repoType)) return std::unique_ptr<repository::Metadata>(repository::yum::MakeMetadata());
  if (detail::isApt(repoType)) return std::unique_ptr<repository::Metadata>(repository::apt::MakeMetadata("stable"));
  return Fail(MakeError<InvalidRepositoryTypeError>(std::string(repoType)));
}

Result<std::unique_ptr<LocalRepo>> LocalRepo::Create(const Config& cfg, std::string root, std::string repoPath,
                                                     std::string repoType) {
  // The type is checked before the path, so an unknown type fails even with a valid path.
  auto md = detail::makeMetadata(repoType);
  if (!md) return Fail(md.error());
  // A repository path comes from the entitlements or the command line; with
  // a leading "/" it still means a folder below root, but it may not climb
  // out of the mirror folder.
  std::string_view rel = repoPath;
  while (rel.starts_with('/')) rel.remove_prefix(1);
  // For example "/a/b" becomes "a/b" and is accepted, while "//../x" becomes "../x" and is
  // refused. An empty or all-slash path means the root itself.
  if (!rel.empty() && !path::IsLocal(rel)) {
    return Fail(Errorf("repository path {} is outside the mirror folder", repoPath));
  }
  return std::unique_ptr<LocalRepo>(
      new LocalRepo(cfg, std::move(root), std::move(repoPath), std::move(repoType), std::move(*md)));
}

LocalRepo::LocalRepo(const Config& cfg, std::string root, std::string repoPath, std::string repoType,
                     std::unique_ptr<repository::Metadata> md)
    : root_(std::move(root)),
      path_(std::move(repoPath)),
      repoType_(std::move(repoType)),
      md_(std::move(md)),
      cfg_(&cfg) {
  // path_ keeps the caller's leading slashes for messages, so the same stripping is repeated here
  // to build the folder.
  std::string_view rel = path_;
  while (rel.starts_with('/')) rel.remove_prefix(1);
  // With root "/srv/m", a path of "/" gives "/srv/m" and "/el9/os" gives "/srv/m/el9/os".
  repoDir_ = rel.empty() ? path::Clean(root_) : path::Join(root_, rel);
  journal_ = std::make_unique<transaction::journal::Journal>(path::Join(repoDir_, CommitRecordFile));
}

std::string LocalRepo::GetRepoMDPath() const {
  return path::Join(repoDir_, md_->MetadataPath());
}

Result<std::string> LocalRepo::GetPath(std::string_view p) const {
  // An empty result from JoinInside is how an absolute or climbing path is reported.
  std::string full = path::JoinInside(repoDir_, p);
  if (full.empty()) return Fail(Errorf("path {} is outside the repository folder {}", p, repoDir_));
  return full;
}

Result<repomd::RepoMD> LocalRepo::GetRepoMD() const {
  return repomd::ParseRepoMDFile(GetRepoMDPath());
}

Error LocalRepo::Parse() {
  return repository::ParseMetadataFile(*md_, repoDir_);
}

Error LocalRepo::ParsePrimary() {
  TRY(Parse());
  return ParsePrimaryFiles();
}

Error LocalRepo::ParsePrimaryFiles() {
  return repository::ParsePrimaryFiles(*md_, repoDir_);
}

repository::PackageList LocalRepo::GetPackages() const {
  return md_->Packages();
}

bool LocalRepo::upToDate(const repository::ListedFile& af) const {
  auto p = GetPath(af.Path);
  // Any failure to resolve or open counts as not up to date, so the caller fetches the file again
  // rather than failing.
  if (!p) return false;
  auto f = os::File::Open(*p);
  if (!f) return false;
  return repository::UpToDate(af, *f);
}

std::string detail::generatePackageKey(const repomd::Package& p) {
  // For name "bash", version "5.1", epoch "0", release "2" and arch "x86_64" this gives
  // "bash:5.1:0:2:x86_64".
  return fmt::format("{}:{}:{}:{}:{}", p.Name, p.Version.Version, p.Version.Epoch, p.Version.Release, p.Arch);
}

Error LocalRepo::CleanupOldPackages() {
  // Every type other than apt takes the yum path; Create has already refused unknown types.
  if (detail::isApt(repoType_)) return cleanupApt();
  return cleanupYum();
}

Error LocalRepo::cleanupYum() {
  auto repomd = GetRepoMD();
  if (!repomd) return repomd.error();
  std::string href;
  if (auto it = repomd->TypeMap.find("primary"); it != repomd->TypeMap.end())
    href = std::string(it->second.Location.Path);
  auto primaryPath = GetPath(href);
  if (!primaryPath) return primaryPath.error();
  auto primary = repomd::ParsePrimaryFile(*primaryPath);
  if (!primary) return primary.error();

  std::unordered_set<std::string> keep;
  std::unordered_set<std::string> keepFiles;
  // Both the keys and the file paths of the newest records are kept, and either one spares a
  // record below.
  for (const auto& p : repomd::NewestRecords(*primary)) {
    keep.insert(detail::generatePackageKey(p));
    keepFiles.insert(path::Clean(p.Location.Path));
  }
  std::vector<std::string> old;
  for (const auto& rec : primary->Packages) {
    repomd::Package p = rec;
    // Without the split, the version fields would not match those of the newest records, and every
    // key would miss.
    p.SplitVersionText();  // as NewestRecords does
    if (keep.contains(detail::generatePackageKey(p))) continue;
    // Never the file of a package that stays, whatever the metadata says.
    if (keepFiles.contains(path::Clean(p.Location.Path))) continue;
    old.emplace_back(p.Location.Path);
  }
  // A removal refused because its path is not local is remembered, and the first such error is
  // returned at the end, so the other files are still removed. A failure on a local path stops at
  // once.
  Error unsafe;
  for (const auto& rel : old) {
    if (Error err = removeOld(rel)) {
      if (!path::IsLocal(rel)) {
        if (!unsafe) unsafe = err;
        continue;
      }
      return err;
    }
  }
  return unsafe;
}

// apt metadata has no repomd index: its own package lists say which files
// are superseded, by the same rules as yum (listed files only, never one
// of the newest of its name).
Error LocalRepo::cleanupApt() {
  // A fresh metadata object leaves md_ and its parsed state untouched.
  auto md = detail::makeMetadata(repoType_);
  if (!md) return md.error();
  TRY(repository::ParseMetadataFile(**md, repoDir_));
  TRY(repository::ParsePrimaryFiles(**md, repoDir_));
  // all must outlive keepFiles and seen, which hold views into its packages.
  auto all = (*md)->Packages();
  // Views into the packages of all.
  std::unordered_set<std::string_view> keepFiles;
  for (const auto& p : repository::NewestVersions(all)) keepFiles.insert(p->Path());
  std::set<std::string_view> seen;
  Error unsafe;
  for (const auto& p : all) {
    // seen lets a path listed by several packages be removed only once.
    if (keepFiles.contains(p->Path()) || !seen.insert(p->Path()).second) continue;
    if (Error err = removeOld(p->Path())) {
      if (!path::IsLocal(p->Path())) {
        if (!unsafe) unsafe = err;
        continue;
      }
      return err;
    }
  }
  return unsafe;
}

Error LocalRepo::removeOld(std::string_view rel) {
  auto full = GetPath(rel);
  if (!full) {
    log.Error("Not removing {}: {}", rel, full.error().Message());
    return full.error();
  }
  // A file that is already gone counts as removed. Other Lstat failures fall through to Remove,
  // which reports its own error.
  if (auto st = os::Lstat(*full); !st && IsNotExist(st.error())) return {};
  log.Debug("removing {} due to --remove-old", *full);
  return os::Remove(*full);
}

Error LocalRepo::verifyOne(std::stop_token st, const repository::Package& pkg, progress::Reader& bar) const {
  auto full = GetPath(pkg.Path());
  if (!full) return full.error();
  auto f = os::File::Open(*full);
  if (!f) return f.error();
  CancelWrapper guarded(*f, std::move(st));
  // The progress reader counts the bytes as the digest reads them. It is detached again before
  // guarded goes out of scope, because the reader is owned by the caller's map and outlives this
  // call.
  bar.WithReader(&guarded);
  auto digest = pkg.Hash();
  Error err = verify::CheckStream(bar, digest.Kind, digest.Value);
  bar.WithReader(nullptr);
  return err;
}

Error LocalRepo::verifyListed(std::stop_token st, const repository::ListedFile& mf) const {
  auto full = GetPath(mf.Path);
  if (!full) return full.error();
  auto f = os::File::Open(*full);
  if (!f) return f.error();
  auto size = f->Seek(0, io::Whence::End);
  if (!size) return size.error();
  // The size is compared first, so a file of the wrong size is never read for its digest.
  if (*size != mf.Size) return Errorf("size mismatch: listed with {} bytes, found {}", mf.Size, *size);
  // With a digest kind the streams do not accept, a matching size is the whole check.
  if (!verify::Supported(mf.Hash)) return {};
  // The earlier seek to the end left the file position there, so it is rewound before the digest
  // is streamed.
  if (auto start = f->Seek(0, io::Whence::Start); !start) return start.error();
  CancelWrapper guarded(*f, std::move(st));
  return verify::CheckStream(guarded, mf.Hash, mf.HashValue);
}

Result<bool> LocalRepo::verifyMetadata(std::stop_token st, VerifyResults& results) const {
  auto listed = md_->Paths();
  if (!listed) return Fail(listed.error());
  std::vector<std::string> items;
  std::unordered_map<std::string, const repository::ListedFile*> byItem;
  for (const auto& f : *listed) {
    // The first entry of a path is the one checked. byItem points into *listed, which lives until
    // the pool has finished.
    if (byItem.emplace(f.Path, &f).second) items.push_back(f.Path);
  }
  std::mutex mu;
  bool listsIntact = true;
  Error poolErr = detail::dispatchWork(st, cfg_->Workers, items, [&](const std::string& item) -> Error {
    const repository::ListedFile& mf = *byItem.at(item);
    Error err = verifyListed(st, mf);
    // A by-hash copy the upstream did not offer was never mirrored.
    if (err && mf.Optional && IsNotExist(err)) return {};
    if (err) log.Error("Failed to verify {}: {}", item, err.Message());
    std::lock_guard lock(mu);
    results[item] = !err;
    if (err && mf.Primary) listsIntact = false;
    // Failures are recorded in results rather than returned, so one bad file never keeps the pool
    // from the others.
    return {};
  });
  if (poolErr) return Fail(poolErr);
  // Workers only stop taking items on cancellation, so the stop is detected here after the pool
  // returns.
  if (st.stop_requested()) return Fail(Canceled());
  return listsIntact;
}

Error LocalRepo::Verify(std::stop_token st, VerifyResults& results) {
  // A run killed while it moved the new files into place leaves the record
  // of that commit; until a mirror run finishes it, the tree may mix two
  // versions of the repository.
  const std::string record = path::Join(repoDir_, CommitRecordFile);
  if (os::Lstat(record)) {
    log.Error("Failed to verify {}: an interrupted commit is pending; the next mirror run finishes it",
              CommitRecordFile);
    // The pending record is flagged, but the check goes on so the remaining files are still
    // reported.
    results[std::string(CommitRecordFile)] = false;
  }
  TRY(Parse());
  // The metadata first: package lists that are not what the index says
  // cannot be trusted to name the packages.
  auto listsIntact = verifyMetadata(st, results);
  if (!listsIntact) return listsIntact.error();
  // This still returns success: the failed lists are already marked false in results.
  if (!*listsIntact) {
    log.Warning("not checking the packages of {}: its package lists did not verify", path_);
    return {};
  }
  TRY(ParsePrimaryFiles());
  auto pkgs = md_->Packages();
  if (cfg_->Latest) pkgs = repository::NewestVersions(pkgs);

  auto display = std::make_unique<progress::console::Bar>();
  std::vector<std::string> items;
  std::unordered_map<std::string, repository::PackagePtr> byItem;
  std::unordered_map<std::string, std::shared_ptr<progress::Reader>> readers;
  for (const auto& p : pkgs) {
    // A path listed twice is checked once.
    if (!byItem.emplace(p->Path(), p).second) continue;
    items.emplace_back(p->Path());
    // Each package gets its reader and size before the display starts, so the display knows the
    // batch's total from the beginning.
    auto r = display->Reader(nullptr);
    r->WithSize(p->PackageSize());
    readers.emplace(p->Path(), std::move(r));
  }

  display->Start();
  std::mutex mu;
  Error poolErr = detail::dispatchWork(st, cfg_->Workers, items, [&](const std::string& item) -> Error {
    Error err = verifyOne(st, *byItem.at(item), *readers.at(item));
    if (err) log.Error("Failed to verify {}: {}", item, err.Message());
    std::lock_guard lock(mu);
    results[item] = !err;
    return {};
  });
  // The display is stopped before any early return below, so it never keeps drawing after Verify
  // ends.
  display->Stop();

  if (poolErr) return poolErr;
  if (st.stop_requested()) return Canceled();
  return {};
}

}  // namespace kavrel::mirror
