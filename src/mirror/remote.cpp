#include "mirror/remote.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/dir.hpp"
#include "base/file.hpp"
#include "base/path.hpp"
#include "base/scope_exit.hpp"
#include "base/threaded_writer.hpp"
#include "downloader/downloader.hpp"
#include "keyring/keyring.hpp"
#include "logsetup/logsetup.hpp"
#include "mirror/config.hpp"
#include "mirror/downloader_config.hpp"
#include "mirror/pool.hpp"
#include "progress/console.hpp"
#include "progress/progress.hpp"
#include "repository/apt/apt.hpp"
#include "repository/verify.hpp"
#include "transaction/placer/placer.hpp"

namespace kavrel::mirror {
namespace {

const auto log = logsetup::GetLogger("kavrel.mirror");

// Discards what the repository's journal staged, on every way out of the
// calling operation that does not dismiss it.
auto rollbackOnExit(LocalRepo& dest) {
  return ScopeExit([&dest] { (void)dest.Journal()->Rollback(); });
}

// Package bodies reach the file in writes of this size: a quarter of the
// system calls of one write per TLS record, while larger writes made the
// kernel's copy into the page cache slower per byte (a 4 GiB package took
// twice the system time with 256 KiB writes).
constexpr std::size_t kFileWriteSize = 64 * 1024;
// Packages from this size on are digested and written off the transfer thread.
constexpr std::int64_t kThreadedWriteMin = std::int64_t{16} << 20;
constexpr std::int64_t kMaxIndexSize = std::int64_t{256} << 20;

class DownloaderFetcher final : public Fetcher {
 public:
  explicit DownloaderFetcher(std::shared_ptr<downloader::Downloader> d) : d_(std::move(d)) {}
  Error Get(std::stop_token st, const std::string& p, io::Writer& w) override { return d_->Get(std::move(st), p, w); }
  Error GetModified(std::stop_token st, const std::string& p, io::Writer& w,
                    std::optional<std::int64_t>& lastModified) override {
    return d_->Get(std::move(st), p, w, &lastModified);
  }

 private:
  std::shared_ptr<downloader::Downloader> d_;
};

// Passes a listed file's bytes on while holding them to the index's size:
// a body longer than listed stops at the first byte too many, so a lying
// index cannot fill the disk.
class ListedSizeWriter final : public io::Writer {
 public:
  ListedSizeWriter(io::Writer& w, const repository::ListedFile& f) : w_(w), f_(f) {}
  Error Write(std::span<const char> data) override {
    if (static_cast<std::int64_t>(data.size()) > f_.Size - n_) return mismatch("more");
    n_ += static_cast<std::int64_t>(data.size());
    return w_.Write(data);
  }
  Error Close() const {
    if (n_ != f_.Size) return mismatch(std::to_string(n_));
    return {};
  }

 private:
  Error mismatch(const std::string& got) const {
    return Errorf("{}: size mismatch: listed with {} bytes, received {}", f_.Path, f_.Size, got);
  }
  io::Writer& w_;
  const repository::ListedFile& f_;
  std::int64_t n_ = 0;
};

// Counts the bytes passing on to w.
class CountingWriter final : public io::Writer {
 public:
  explicit CountingWriter(io::Writer& w) : w_(w) {}
  Error Write(std::span<const char> data) override {
    TRY(w_.Write(data));
    n_ += static_cast<std::int64_t>(data.size());
    return {};
  }
  std::int64_t Count() const { return n_; }

 private:
  io::Writer& w_;
  std::int64_t n_ = 0;
};

// Takes bytes and keeps none: the sink of a digest taken in place.
class DiscardWriter final : public io::Writer {
 public:
  Error Write(std::span<const char>) override { return {}; }
};

// Copies src into dst until its end, failing with the cancellation error
// once st is stopped.
Error copyUntilStopped(std::stop_token st, io::Reader& src, io::Writer& dst) {
  std::vector<char> buf(kFileWriteSize);
  for (;;) {
    if (st.stop_requested()) return Canceled();
    auto n = src.Read(buf);
    if (!n) return n.error();
    if (*n == 0) return {};
    TRY(dst.Write(std::span<const char>(buf.data(), *n)));
  }
}

// Whether md's index lists exactly the package lists in paths, in order.
bool samePackageLists(const repository::Metadata& md, const std::vector<repository::ListedFile>& paths) {
  auto mine = md.Paths();
  if (!mine) return false;
  auto next = mine->begin();
  for (const auto& f : paths) {
    if (!f.Primary) continue;
    while (next != mine->end() && !next->Primary) ++next;
    if (next == mine->end() || !(*next == f)) return false;
    ++next;
  }
  while (next != mine->end() && !next->Primary) ++next;
  return next == mine->end();
}

Error listedTwice(std::string_view p) {
  return Errorf("{}: listed twice with different digests", p);
}

// An index that lists one path twice with different digests can never be
// mirrored so that it verifies: refused. The same path with the same digest
// is one file.
Error checkDuplicatePackages(const repository::PackageList& pkgs) {
  std::unordered_map<std::string_view, const repository::Package*> seen;
  seen.reserve(pkgs.size());
  for (const auto& p : pkgs) {
    auto [it, inserted] = seen.try_emplace(p->Path(), p.get());
    if (!inserted && it->second->HashKey() != p->HashKey()) return listedTwice(p->Path());
  }
  return {};
}

// The files of an index, each path once; an error for a path listed twice
// with different sizes or digests.
Result<std::vector<repository::ListedFile>> uniqueFiles(std::vector<repository::ListedFile> files) {
  std::unordered_map<std::string, std::size_t> seen;
  std::vector<repository::ListedFile> out;
  out.reserve(files.size());
  for (auto& f : files) {
    auto [it, inserted] = seen.try_emplace(f.Path, out.size());
    if (inserted) {
      out.push_back(std::move(f));
      continue;
    }
    const auto& first = out[it->second];
    if (first.Size != f.Size || first.Hash != f.Hash || first.HashValue != f.HashValue)
      return Fail(listedTwice(f.Path));
  }
  return out;
}

// Whether the remote path of the package path p is the repository's
// remote path, "/" and p as they stand: p is relative and every one of its
// segments is a name (none empty, "." or "..").
bool joinsAsItStands(std::string_view p) {
  if (p.empty()) return false;
  for (std::size_t start = 0; start <= p.size();) {
    const std::size_t end = std::min(p.find('/', start), p.size());
    const std::string_view seg = p.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    start = end + 1;
  }
  return true;
}

// Orders pkgs by their remote paths and keeps, of several with one remote
// path, the last listed, without making a remote path for every package.
// probe is the remote path of the package path "p": what precedes the "p"
// precedes every package path that joins as it stands. Other package paths
// (a path that climbs out of the repository, whose download fails) get
// their remote path made.
void orderByRemotePath(NeededPackages& pkgs, std::string_view probe, const RemoteRepo& repo) {
  const std::string_view base = probe.substr(0, probe.size() - 1);
  std::vector<std::string> made;
  struct Entry {
    std::uint32_t listed;  // index in pkgs
    std::uint32_t made;    // index in made, or kAsItStands
  };
  constexpr std::uint32_t kAsItStands = UINT32_MAX;
  std::vector<Entry> order;
  order.reserve(pkgs.size());
  for (std::size_t i = 0; i < pkgs.size(); ++i) {
    const std::string_view p = pkgs[i]->Path();
    if (joinsAsItStands(p)) {
      order.push_back({static_cast<std::uint32_t>(i), kAsItStands});
    } else {
      order.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(made.size())});
      made.push_back(repo.GetPath(p));
    }
  }
  // The remote path as two parts to be read one after the other.
  auto parts = [&](const Entry& e) -> std::pair<std::string_view, std::string_view> {
    if (e.made == kAsItStands) return {base, pkgs[e.listed]->Path()};
    return {made[e.made], {}};
  };
  auto compare = [&](const Entry& a, const Entry& b) {
    if (a.made == kAsItStands && b.made == kAsItStands) {
      const int c = pkgs[a.listed]->Path().compare(pkgs[b.listed]->Path());
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    auto [a1, a2] = parts(a);
    auto [b1, b2] = parts(b);
    // Lexicographic comparison of a1 + a2 with b1 + b2.
    std::size_t i = 0;
    const std::size_t na = a1.size() + a2.size(), nb = b1.size() + b2.size();
    for (; i < na && i < nb; ++i) {
      const char ca = i < a1.size() ? a1[i] : a2[i - a1.size()];
      const char cb = i < b1.size() ? b1[i] : b2[i - b1.size()];
      if (ca != cb) return static_cast<unsigned char>(ca) < static_cast<unsigned char>(cb) ? -1 : 1;
    }
    return na == nb ? 0 : (na < nb ? -1 : 1);
  };
  std::sort(order.begin(), order.end(), [&](const Entry& a, const Entry& b) {
    const int c = compare(a, b);
    return c != 0 ? c < 0 : a.listed < b.listed;
  });
  NeededPackages out;
  out.reserve(order.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (k + 1 < order.size() && compare(order[k], order[k + 1]) == 0) continue;
    out.push_back(std::move(pkgs[order[k].listed]));
  }
  pkgs = std::move(out);
}

}  // namespace

Result<std::unique_ptr<RemoteRepo>> RemoteRepo::Create(const Config& cfg, std::string repoPath, std::string repoType) {
  if (auto md = detail::makeMetadata(repoType); !md) return Fail(md.error());
  TRY_ASSIGN(auto dlcfg, MakeDownloaderConfig(cfg));
  auto client = std::make_shared<downloader::Downloader>(std::move(dlcfg));
  auto fetcher = std::make_shared<DownloaderFetcher>(client);
  return detail::createRemoteRepoWith(cfg, std::move(repoPath), std::move(repoType), std::move(fetcher),
                                      std::move(client));
}

Result<std::unique_ptr<RemoteRepo>> detail::createRemoteRepoWith(const Config& cfg, std::string repoPath,
                                                                 std::string repoType, std::shared_ptr<Fetcher> fetcher,
                                                                 std::shared_ptr<downloader::Downloader> client) {
  TRY_ASSIGN(auto md, detail::makeMetadata(repoType));
  TRY_ASSIGN(auto dest, LocalRepo::Create(cfg, cfg.Output, repoPath, repoType));
  // A commit an earlier run could not finish is finished before anything
  // of this repository is read or staged.
  TRY(dest->Journal()->Recover());
  return std::unique_ptr<RemoteRepo>(new RemoteRepo(cfg, std::move(repoPath), std::move(repoType), std::move(md),
                                                    std::move(dest), std::move(fetcher), std::move(client)));
}

RemoteRepo::RemoteRepo(const Config& cfg, std::string repoPath, std::string repoType,
                       std::unique_ptr<repository::Metadata> md, std::unique_ptr<LocalRepo> dest,
                       std::shared_ptr<Fetcher> fetcher, std::shared_ptr<downloader::Downloader> client)
    : cfg_(&cfg),
      path_(std::move(repoPath)),
      repoType_(std::move(repoType)),
      md_(std::move(md)),
      dest_(std::move(dest)),
      fetch_(std::move(fetcher)),
      client_(std::move(client)) {}

std::string RemoteRepo::GetPath(std::string_view p) const {
  return path::Join(path_, p);
}

std::string RemoteRepo::GetRepoMDPath() const {
  return path::Join(path_, md_->MetadataPath());
}

// A file the index lists is only staged when it is what the index says: its
// size, and its digest where the index gives one the streams accept.
// Without that the new index would name files that do not match it.
Error RemoteRepo::getListed(std::stop_token st, const repository::ListedFile& f, io::Writer& dst,
                            std::optional<std::int64_t>& lastModified) {
  if (!verify::Supported(f.Hash)) return fetch_->GetModified(std::move(st), GetPath(f.Path), dst, lastModified);
  auto vw = verify::CheckingWriter(dst, f.Hash, f.HashValue);
  if (!vw) return vw.error();
  ListedSizeWriter sized(**vw, f);
  TRY(fetch_->GetModified(std::move(st), GetPath(f.Path), sized, lastModified));
  TRY(sized.Close());
  if (Error err = (*vw)->Close()) return Wrap(err, f.Path);
  return {};
}

Result<std::shared_ptr<io::ReadSeeker>> RemoteRepo::download(std::string_view p, std::stop_token st,
                                                             const repository::ListedFile* listed) {
  auto local = dest_->GetPath(p);
  if (!local) return Fail(local.error());
  if (unchanged_.contains(*local)) {
    auto f = os::File::Open(*local);
    if (!f) return Fail(f.error());
    return std::shared_ptr<io::ReadSeeker>(std::make_shared<os::File>(std::move(*f)));
  }
  auto& journal = *dest_->Journal();
  if (auto staged = journal.OpenTemp(*local))
    return *staged;
  else if (!IsNotExist(staged.error()))
    return Fail(staged.error());

  log.Debug("Downloading {}", p);
  auto f = journal.Create(*local);
  if (!f) return Fail(f.error());
  // The index itself has no listed size: it is held to a bound no real one reaches.
  io::LimitedWriter capped(**f, kMaxIndexSize,
                           [&](std::int64_t max) { return Errorf("{}: index larger than {} bytes", p, max); });
  std::optional<std::int64_t> modified;
  Error err = listed != nullptr ? getListed(std::move(st), *listed, **f, modified)
                                : fetch_->GetModified(std::move(st), GetPath(p), capped, modified);
  if (err) return Fail(err);
  if (modified) (*f)->SetModTime(*modified);
  (void)(*f)->Seek(0, io::Whence::Start);  // a failed rewind shows as a parse error
  return std::shared_ptr<io::ReadSeeker>(*f);
}

Result<bool> RemoteRepo::sameAsLocal(io::ReadSeeker& staged, const std::string& local) {
  auto in = os::File::Open(local);
  if (!in) return IsNotExist(in.error()) ? Result<bool>(false) : Fail(in.error());
  if (auto pos = staged.Seek(0, io::Whence::Start); !pos) return Fail(pos.error());
  auto same = io::SameContent(staged, *in);
  if (auto pos = staged.Seek(0, io::Whence::Start); !pos) return Fail(pos.error());
  return same;
}

// An index whose fetched bytes equal the one in place is not replaced:
// its time and identity stay, and clients have nothing to fetch again.
Error RemoteRepo::getRepoMD(std::stop_token st) {
  const std::string rel = md_->MetadataPath();
  auto r = download(rel, std::move(st));
  if (!r) return r.error();
  auto local = dest_->GetPath(rel);
  if (!local) return local.error();
  if (!unchanged_.contains(*local)) {
    auto same = sameAsLocal(**r, *local);
    if (!same) return same.error();
    if (*same) {
      log.Debug("{} is unchanged", rel);
      dest_->Journal()->Unstage(*local);
      unchanged_.insert(*local);
      r = download(rel);
      if (!r) return r.error();
    }
  }
  return md_->Parse(**r);
}

std::set<std::string> RemoteRepo::listedInPlace() const {
  std::set<std::string> out;
  auto md = detail::makeMetadata(repoType_);
  if (!md) return out;
  if (Error err = repository::ParseMetadataFile(**md, dest_->GetRepoPath())) return out;
  auto paths = (*md)->Paths();
  if (!paths) return out;
  for (auto& f : *paths) out.insert(path::Clean(f.Path));
  return out;
}

// Metadata requests follow the run's token too, so an interrupt does not
// wait for a large package list to arrive. The commit moves files in the
// reverse order of their staging: the listed files (hash-named copies
// first), then the detached signatures, the index, and last a clearsigned
// copy of the index, which clients read first.
Error RemoteRepo::MirrorMetadata(std::stop_token st) {
  auto rollback = rollbackOnExit(*dest_);
  keep_.reset();
  missingExtras_.clear();
  std::set<std::string> keep = listedInPlace();
  const auto sigs = md_->Signatures();
  if (!sigs.Clearsigned.empty()) {
    TRY(mirrorExtraFile(st, sigs.Clearsigned));
  }
  TRY(getRepoMD(st));
  // The index's other extra files (its signature, its key) are staged right
  // after the index, so the commit moves them just before it with no other
  // file between them.
  TRY(mirrorExtraFiles(st));
  TRY(checkSignatures());
  TRY_ASSIGN(auto listed, md_->Paths());
  TRY_ASSIGN(const auto paths, uniqueFiles(std::move(listed)));
  for (const auto& f : paths) {
    keep.insert(path::Clean(f.Path));
    TRY(mirrorListed(st, f));
  }
  keep_ = std::move(keep);
  rollback.Dismiss();
  return {};
}

Error RemoteRepo::mirrorListed(std::stop_token st, const repository::ListedFile& f) {
  if (dest_->upToDate(f)) {
    log.Debug("File {} is up to date", f.Path);
    return {};
  }
  TRY_ASSIGN(const auto local, dest_->GetPath(f.Path));
  auto& journal = *dest_->Journal();
  TRY_ASSIGN(const auto af, journal.Create(local));
  std::optional<std::int64_t> modified;
  if (Error err = getListed(st, f, *af, modified)) {
    auto* status = err.as<downloader::DownloadError>();
    if (!f.Optional || status == nullptr || status->StatusCode != 404) return err;
    log.Debug("upstream does not offer {}", f.Path);
    journal.Unstage(local);
    return {};
  }
  if (modified) af->SetModTime(*modified);
  return {};
}

// An extra file belongs to its index: any answer but 200 or 404 fails the
// repository, and a 404 for a file the mirror still holds removes the stale
// copy in the same commit, so an index never lies beside a signature that
// is not its own.
Error RemoteRepo::mirrorExtraFiles(std::stop_token st) {
  TRY_ASSIGN(const auto extras, md_->ExtraPaths());
  const std::string clearsigned = md_->Signatures().Clearsigned;
  for (const auto& f : extras) {
    if (f.Path == clearsigned) continue;  // staged before the index
    TRY(mirrorExtraFile(st, f.Path));
  }
  return {};
}

Error RemoteRepo::mirrorExtraFile(std::stop_token st, const std::string& rel) {
  auto local = dest_->GetPath(rel);
  if (!local) return local.error();
  auto& journal = *dest_->Journal();
  auto af = journal.Create(*local);
  if (!af) return af.error();
  log.Debug("Attempting to download extra file {}", rel);
  // A signature or key has no listed size either: the index's bound holds.
  io::LimitedWriter capped(**af, kMaxIndexSize,
                           [&](std::int64_t max) { return Errorf("{}: file larger than {} bytes", rel, max); });
  std::optional<std::int64_t> modified;
  Error err = fetch_->GetModified(st, GetPath(rel), capped, modified);
  if (!err) {
    if (modified) (*af)->SetModTime(*modified);
    auto same = sameAsLocal(**af, *local);
    if (!same) return same.error();
    if (*same) journal.Unstage(*local);
    return {};
  }
  auto* status = err.as<downloader::DownloadError>();
  if (status == nullptr || status->StatusCode != 404) return err;
  log.Debug("did not find {}", rel);
  missingExtras_.insert(rel);
  return journal.StageRemoval(*local);
}

Result<std::shared_ptr<io::ReadSeeker>> RemoteRepo::current(const std::string& rel) {
  auto local = dest_->GetPath(rel);
  if (!local) return Fail(local.error());
  if (auto staged = dest_->Journal()->OpenTemp(*local))
    return *staged;
  else if (!IsNotExist(staged.error()))
    return Fail(staged.error());
  auto f = os::File::Open(*local);
  if (!f) return Fail(f.error());
  return std::shared_ptr<io::ReadSeeker>(std::make_shared<os::File>(std::move(*f)));
}

// A clearsigned copy must carry the very index fetched beside it (a pair
// that disagrees is refused like a lying index); with a keyring, every
// signature the upstream has must hold, and an index without any is refused.
Error RemoteRepo::checkSignatures() {
  const auto sigs = md_->Signatures();
  const std::string index = md_->MetadataPath();
  const bool hasClear = !sigs.Clearsigned.empty() && !missingExtras_.contains(sigs.Clearsigned);
  const bool hasDetached = !sigs.Detached.empty() && !missingExtras_.contains(sigs.Detached);
  if (hasClear) {
    auto msg = current(sigs.Clearsigned);
    if (!msg) return msg.error();
    auto text = current(index);
    if (!text) return text.error();
    Error err = repository::apt::CheckClearsignedText(**msg, **text);
    (void)(*msg)->Seek(0, io::Whence::Start);
    (void)(*text)->Seek(0, io::Whence::Start);
    if (err) return Errorf("{}: {}: {} from {}", path_, sigs.Clearsigned, err.Message(), index);
  }
  if (!cfg_->Keyring) return {};
  if (!hasClear && !hasDetached) return Errorf("{}: {}: no signature", path_, index);
  if (hasClear) {
    TRY(verifySignature(sigs.Clearsigned, true));
  }
  if (hasDetached) {
    TRY(verifySignature(sigs.Detached, false));
  }
  return {};
}

Error RemoteRepo::verifySignature(const std::string& sig, bool clearsigned) {
  const std::string index = md_->MetadataPath();
  auto s = current(sig);
  if (!s) return s.error();
  Error err;
  if (clearsigned) {
    err = cfg_->Keyring->VerifyClearsigned(**s);
  } else {
    auto text = current(index);
    if (!text) return text.error();
    err = cfg_->Keyring->VerifyDetached(**s, **text);
    (void)(*text)->Seek(0, io::Whence::Start);
  }
  (void)(*s)->Seek(0, io::Whence::Start);
  if (!err) {
    log.Debug("{}: good signature", sig);
    return {};
  }
  if (auto* bad = err.as<keyring::SignatureError>()) {
    log.Error("{}: {}: {}", path_, sig, bad->Detail);
    return Errorf("{}: {}: bad signature", path_, index);
  }
  return Errorf("{}: {}: cannot check the signature: {}", path_, sig, err.Message());
}

// Only files an index names by digest are ever removed, only in the
// folders where such files of the new or the replaced index lie, and never
// one that either index lists: a client still reading the replaced index
// finds its files until the next run.
void RemoteRepo::pruneMetadata() {
  if (!keep_) return;
  std::set<std::string> folders;
  for (const auto& p : *keep_) {
    if (md_->IsHashNamed(p)) folders.insert(path::Dir(p));
  }
  for (const auto& folder : folders) {
    auto dir = dest_->GetPath(folder);
    if (!dir) continue;
    auto entries = os::ReadDir(*dir);
    if (!entries) continue;
    for (const auto& e : *entries) {
      if (!e.info.isRegular) continue;
      const std::string rel = folder + "/" + e.name;
      if (!md_->IsHashNamed(rel) || keep_->contains(rel)) continue;
      log.Debug("removing {}: no index lists it any more", rel);
      if (Error err = os::Remove(path::Join(*dir, e.name)); err && !IsNotExist(err)) {
        log.Warning("cannot remove superseded metadata: {}", err.Message());
      }
    }
  }
  keep_.reset();
}

Error RemoteRepo::primeMetadata() {
  // Fresh objects on both sides, so a second priming (one per package name
  // of a stack search) replaces the lists instead of adding to them.
  auto fresh = detail::makeMetadata(repoType_);
  if (!fresh) return fresh.error();
  md_ = std::move(*fresh);
  TRY(getRepoMD());
  auto paths = md_->Paths();
  if (!paths) return paths.error();
  // Whether every package list was read from its up-to-date local copy.
  bool allLocal = true;
  for (const auto& f : *paths) {
    if (!f.Primary) continue;
    Error err;
    if (dest_->upToDate(f)) {
      log.Debug("File {} is up to date", f.Path);
      auto local = dest_->GetPath(f.Path);
      if (!local) return local.error();
      auto file = os::File::Open(*local);
      if (!file) return file.error();
      err = md_->ParsePrimary(f, *file);
    } else {
      allLocal = false;
      auto r = download(f.Path, {}, &f);
      if (!r) return r.error();
      err = md_->ParsePrimary(f, **r);
    }
    if (err) return err;
  }
  // A repository never mirrored has no local packages: errors are ignored.
  localIsRemote_ = false;
  if (Error err = dest_->Parse()) return {};
  // When the local index lists the same package lists, in the same order,
  // as the remote one, and the remote lists were all read from the local
  // copies, reading them again would give the same packages.
  if (allLocal && samePackageLists(dest_->Metadata(), *paths)) {
    log.Debug("Local package lists are the remote ones");
    localIsRemote_ = true;
    return {};
  }
  (void)dest_->ParsePrimaryFiles();
  return {};
}

Result<RemoteRepo::BothSides> RemoteRepo::comparedPackages() {
  TRY(primeMetadata());
  auto remote = md_->Packages();
  TRY(checkDuplicatePackages(remote));
  if (cfg_->Latest) remote = repository::NewestVersions(remote);
  auto local = localIsRemote_ ? remote : dest_->GetPackages();
  if (cfg_->Latest && !localIsRemote_) local = repository::NewestVersions(local);
  return BothSides{std::move(remote), std::move(local)};
}

Result<NeededPackages> RemoteRepo::Diff() {
  auto rollback = rollbackOnExit(*dest_);
  TRY_ASSIGN(auto both, comparedPackages());
  auto& [remote, local] = both;
  // Views into the local packages, which outlive the set.
  std::unordered_set<std::string_view> have;
  have.reserve(local.size());
  for (const auto& p : local) have.insert(p->HashKey());

  NeededPackages needed;
  for (const auto& p : remote) {
    if (have.contains(p->HashKey())) {
      // A path outside the repository is never present; its download fails.
      if (auto localPath = dest_->GetPath(p->Path())) {
        auto st = os::Stat(*localPath);
        if (st) continue;
        if (!IsNotExist(st.error())) return Fail(st.error());
      }
    }
    needed.push_back(p);
  }
  const std::size_t known = have.size();
  have = {};
  local = {};
  remote = {};
  orderByRemotePath(needed, GetPath("p"), *this);
  log.Debug("found {} packages in local repository\n", known);
  log.Debug("found {} packages, not in local repository\n", needed.size());
  rollback.Dismiss();
  return needed;
}

Error RemoteRepo::Mirror(std::stop_token st) {
  TRY(MirrorMetadata(st));
  return MirrorPackages(std::move(st));
}

Error RemoteRepo::MirrorPackages(std::stop_token st) {
  // Whatever ends this batch without a commit discards what was staged for
  // it, the metadata included.
  auto rollback = rollbackOnExit(*dest_);
  // The local side's package lists are read by Diff.
  auto needed = Diff();
  if (!needed) return needed.error();
  TRY(transferAndCommit(st, *needed));
  rollback.Dismiss();
  pruneMetadata();
  return {};
}

Error RemoteRepo::transferAndCommit(std::stop_token st, NeededPackages& needed) {
  auto& journal = *dest_->Journal();
  if (needed.empty()) return journal.Commit();

  // The display knows the whole batch's size before it starts; each
  // package's counted stream is made when its turn comes and goes with it.
  auto display = std::make_unique<progress::console::Bar>();
  std::int64_t total = 0;
  for (const auto& pkg : needed) total += pkg->PackageSize();
  display->IncrementTotalSize(total);
  // New files are flushed and renamed on the placer's thread, so a
  // worker's connection goes on to the next package meanwhile.
  const std::string repoDir = dest_->GetRepoPath() + "/";
  // A full disk met while placing stops the batch as one met while writing
  // does in the pool.
  std::stop_source batch;
  std::stop_callback chained(st, [&batch] { batch.request_stop(); });
  transaction::placer::Placer placer([&](const transaction::atomic::StagedFile& f, const Error& e) {
    std::string_view name = f.FinalName();
    if (name.starts_with(repoDir)) name.remove_prefix(repoDir.size());
    log.Error("Download of {} failed: {}", name, e.Message());
    failed_.fetch_add(1, std::memory_order_relaxed);
    if (IsNoSpace(e)) batch.request_stop();
  });
  display->Start();
  Error err = detail::dispatchWork(batch.get_token(), cfg_->Workers, needed.size(), [&](std::size_t i) -> Error {
    // Each worker owns the entries it takes: a finished package is let go.
    const repository::PackagePtr pkg = std::move(needed[i]);
    auto bar = display->Writer(nullptr);
    bar->WithCountedSize(pkg->PackageSize());
    Error e = downloadOne(st, *pkg, *bar, &placer);
    if (e && !IsCanceled(e)) failed_.fetch_add(1, std::memory_order_relaxed);
    if (e) log.Error("Download of {} failed: {}", pkg->Path(), e.Message());
    return e;
  });
  // Every file handed over is placed or has failed before the journal is
  // committed or rolled back: both touch the same files.
  Error placed = placer.Wait();
  display->Stop();
  if (err) return err;
  if (placed) return placed;
  // Packages cut off by an interrupt were never fetched: the new metadata
  // must not appear without them.
  if (st.stop_requested()) return Canceled();
  TRY(journal.Commit());
  if (cfg_->Latest && cfg_->RemoveOld) return dest_->CleanupOldPackages();
  return {};
}

// A package whose file a killed or failed run left complete is not fetched
// again, even though no committed index lists it yet. Only files of the
// listed size are read, so a partial or stale file costs one status query.
bool RemoteRepo::alreadyOnDisk(std::stop_token st, const std::string& local, const repository::Package& pkg,
                               progress::Writer& bar) const {
  auto info = os::Lstat(local);
  if (!info || !info->isRegular || info->size != pkg.PackageSize()) return false;
  auto digest = pkg.Hash();
  if (!verify::Supported(digest.Kind)) return false;
  auto f = os::File::Open(local);
  if (!f) return false;
  DiscardWriter sink;
  auto vw = verify::CheckingWriter(sink, digest.Kind, digest.Value);
  if (!vw) return false;
  bar.WithWriter(vw->get());
  Error err = copyUntilStopped(std::move(st), *f, bar);
  bar.WithWriter(nullptr);
  if (!err) err = (*vw)->Close();
  if (err) {
    // The bytes read count on the display; the fetch gets room of its own.
    bar.WithSize(pkg.PackageSize());
    log.Debug("{} on disk is not the listed one: {}", pkg.Path(), err.Message());
    return false;
  }
  log.Debug("{} is already on disk", pkg.Path());
  return true;
}

Error RemoteRepo::downloadOne(std::stop_token st, const repository::Package& pkg, progress::Writer& bar,
                              transaction::placer::Placer* placer) {
  auto local = dest_->GetPath(pkg.Path());
  if (!local) return local.error();
  if (alreadyOnDisk(st, *local, pkg, bar)) {
    kept_.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  if (st.stop_requested()) return Canceled();
  // The file is placed (or abandoned) here or by the placer, never by the
  // journal's commit: the journal keeps no record of it.
  auto af = dest_->Journal()->CreateDetached(*local);
  if (!af) return af.error();
  auto& file = **af;
  auto fail = [&](Error err) {
    (void)file.Abandon();
    return err;
  };
  auto digest = pkg.Hash();
  // The body arrives a TLS record (16 KiB) at a time; the file gets it in
  // larger writes, a sixteenth of the system calls.
  io::BufferedWriter buffered(file, kFileWriteSize);
  auto vw = verify::CheckingWriter(buffered, digest.Kind, digest.Value);
  if (!vw) return fail(vw.error());
  // A large body is digested and stored on a thread of its own while this
  // one goes on receiving; a small one is not worth the thread.
  std::optional<io::ThreadedWriter> threaded;
  io::Writer* sink = vw->get();
  if (pkg.PackageSize() >= kThreadedWriteMin) sink = &threaded.emplace(**vw, kFileWriteSize);
  CountingWriter counted(*sink);
  bar.WithWriter(&counted);
  // An endless body stops at the listed size instead of filling the disk.
  io::LimitedWriter bounded(bar, pkg.PackageSize(), [](std::int64_t listed) {
    return Errorf("received more than the listed {} bytes", listed);
  });
  std::optional<std::int64_t> modified;
  Error err = fetch_->GetModified(std::move(st), GetPath(pkg.Path()), bounded, modified);
  bar.WithWriter(nullptr);
  bytes_.fetch_add(counted.Count(), std::memory_order_relaxed);
  // The file is touched by nothing else once the queue is drained.
  if (Error e = threaded ? threaded->Drain() : Error{}; e && !err) err = std::move(e);
  if (err) return fail(err);
  if (modified) file.SetModTime(*modified);
  if (Error e = buffered.Flush()) return fail(e);
  if (Error e = (*vw)->Close()) return fail(e);

  // A verified file is placed at once, also one that replaces an older
  // copy: a kill later in the run cannot throw it away. The index, which
  // moves last with the journal commit, decides what clients see listed.
  if (placer != nullptr) {
    if (Error e = placer->Place(*af)) return fail(e);
  } else if (Error e = file.Commit()) {
    return fail(e);
  }
  fetched_.fetch_add(1, std::memory_order_relaxed);
  return {};
}

RemoteRepo::TransferStats RemoteRepo::Stats() const {
  return {fetched_.load(), bytes_.load(), failed_.load(), kept_.load()};
}

Result<bool> RemoteRepo::MirrorPackage(std::stop_token st, const std::string& pkg) {
  // Every way out without a commit, found or not, leaves nothing staged in
  // the tree.
  auto rollback = rollbackOnExit(*dest_);
  TRY_ASSIGN(auto both, comparedPackages());
  auto& [remote, local] = both;
  log.Debug("len pkgs {} {}", remote.size(), local.size());
  auto select = [&](const repository::PackageList& all) {
    repository::PackageList out;
    for (const auto& p : all) {
      if (p->Name() != pkg) continue;
      log.Debug("{} == {} = {}", p->Name(), pkg, true);
      out.push_back(p);
    }
    return out;
  };
  auto remoteFound = select(remote);
  auto localFound = select(local);
  log.Debug("len found {} {}", remoteFound.size(), localFound.size());

  if (remoteFound.empty() && localFound.empty()) return false;
  remoteFound = repository::NewestVersions(remoteFound);
  localFound = repository::NewestVersions(localFound);
  if (remoteFound.size() > 1 || localFound.size() > 1) return Fail(NewError("found more than one latest version"));
  if (remoteFound.empty() || (!localFound.empty() && localFound.front()->HashKey() == remoteFound.front()->HashKey())) {
    if (!remoteFound.empty()) log.Debug("File already downloaded {}", pkg);
    return true;
  }

  const auto& want = *remoteFound.front();
  auto display = std::make_unique<progress::console::Bar>();
  auto bar = display->Writer(nullptr);
  bar->WithSize(want.PackageSize());
  display->Start();
  Error err = downloadOne(st, want, *bar);
  display->Stop();
  if (err && !IsCanceled(err)) failed_.fetch_add(1, std::memory_order_relaxed);
  if (err) {
    log.Error("Download of {} failed: {}", want.Path(), err.Message());
    return Fail(err);
  }
  TRY(dest_->Journal()->Commit());
  rollback.Dismiss();
  return true;
}

}  // namespace kavrel::mirror
