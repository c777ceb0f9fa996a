#pragma once
// One repository on the upstream service, bound to the local repository that
// mirrors it: metadata mirroring into the local journal, the difference
// between both sides, and package transfer on a pool of workers with every
// file checked against its digest while it streams to disk. Any failure
// rolls the local journal back, so the previous metadata stays in place.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/io.hpp"
#include "mirror/local.hpp"
#include "repository/repository.hpp"

namespace kavrel::downloader {
class Downloader;
}
namespace kavrel::progress {
class Writer;
}
namespace kavrel::transaction::placer {
class Placer;
}

namespace kavrel::mirror {

struct Config;

// What a remote repository needs of the HTTP layer: fetch one path below
// the base URL into w, stopping when st is stopped. A non-200 answer is a
// downloader::DownloadError carrying the status.
class Fetcher {
 public:
  virtual ~Fetcher() = default;
  virtual Error Get(std::stop_token st, const std::string& p, io::Writer& w) = 0;
  // As Get, also storing the answer's Last-Modified time (seconds since the
  // epoch) in lastModified; it stays empty where the layer cannot tell.
  virtual Error GetModified(std::stop_token st, const std::string& p, io::Writer& w,
                            std::optional<std::int64_t>& lastModified) {
    lastModified.reset();
    return Get(std::move(st), p, w);
  }
};

// Packages to fetch, in the order of their remote paths (GetPath of the
// package's path), one package per remote path.
using NeededPackages = std::vector<repository::PackagePtr>;

class RemoteRepo;

namespace detail {
// As RemoteRepo::Create over a given HTTP layer (a stand-in in tests); client may
// be null.
[[nodiscard]] Result<std::unique_ptr<RemoteRepo>> createRemoteRepoWith(
    const Config& cfg, std::string repoPath, std::string repoType, std::shared_ptr<Fetcher> fetcher,
    std::shared_ptr<downloader::Downloader> client = nullptr);
}  // namespace detail

class RemoteRepo {
 public:
  // A remote repository for repoPath with a downloader made from cfg's
  // credentials. Fails with InvalidRepositoryTypeError for an unknown type,
  // or with the certificate error. Makes no request.
  [[nodiscard]] static Result<std::unique_ptr<RemoteRepo>> Create(const Config& cfg, std::string repoPath,
                                                                  std::string repoType);

  RemoteRepo(const RemoteRepo&) = delete;
  RemoteRepo& operator=(const RemoteRepo&) = delete;

  const std::string& GetRepoPath() const { return path_; }
  // path / p, cleaned: the remote path of p below the base URL.
  std::string GetPath(std::string_view p) const;
  std::string GetRepoMDPath() const;
  // The downloader this repository fetches with (null when built over a
  // stand-in Fetcher).
  const std::shared_ptr<downloader::Downloader>& Client() const { return client_; }
  LocalRepo& Dest() { return *dest_; }
  repository::Metadata& Metadata() { return *md_; }

  // Every operation below that fails discards everything staged in the
  // local journal, also by earlier operations of the same run, so the
  // previous metadata stays in place.
  //
  // Stages the index, every listed file whose local copy is not current and
  // the extra files that exist upstream. Commits nothing.
  Error MirrorMetadata(std::stop_token st);
  // The packages upstream that the local mirror lacks.
  [[nodiscard]] Result<NeededPackages> Diff();
  // MirrorMetadata then MirrorPackages.
  Error Mirror(std::stop_token st);
  // Downloads what Diff finds (a file already complete on disk is only
  // read, not fetched), commits the journal, and with Latest and RemoveOld
  // removes superseded packages; after a commit, metadata files named by
  // digest that no index lists any more are removed. The first package that
  // fails for a full disk stops the batch: no further package is started.
  Error MirrorPackages(std::stop_token st);
  // Fetches the newest package named pkg when the local side lacks it.
  // True when either side has a package of that name.
  [[nodiscard]] Result<bool> MirrorPackage(std::stop_token st, const std::string& pkg);

  // What the package transfers of this repository came to so far.
  struct TransferStats {
    std::int64_t Fetched = 0;  // packages fetched and placed
    std::int64_t Bytes = 0;    // package bytes received, failed transfers included
    std::int64_t Failed = 0;   // packages that failed (not counting cancellation)
    std::int64_t Kept = 0;     // packages found complete on disk and not fetched
  };
  TransferStats Stats() const;

 private:
  friend Result<std::unique_ptr<RemoteRepo>> detail::createRemoteRepoWith(
      const Config& cfg, std::string repoPath, std::string repoType, std::shared_ptr<Fetcher> fetcher,
      std::shared_ptr<downloader::Downloader> client);
  RemoteRepo(const Config& cfg, std::string repoPath, std::string repoType, std::unique_ptr<repository::Metadata> md,
             std::unique_ptr<LocalRepo> dest, std::shared_ptr<Fetcher> fetcher,
             std::shared_ptr<downloader::Downloader> client);

  // listed, when given, is the index's entry for p, which the fetched bytes must match.
  [[nodiscard]] Result<std::shared_ptr<io::ReadSeeker>> download(std::string_view p, std::stop_token st = {},
                                                                 const repository::ListedFile* listed = nullptr);
  Error getListed(std::stop_token st, const repository::ListedFile& f, io::Writer& dst,
                  std::optional<std::int64_t>& lastModified);
  // Fetches the index (or reads the copy staged earlier in this run) and
  // parses it into the remote metadata.
  Error getRepoMD(std::stop_token st = {});
  Error mirrorExtraFiles(std::stop_token st);
  Error mirrorExtraFile(std::stop_token st, const std::string& rel);
  Error mirrorListed(std::stop_token st, const repository::ListedFile& f);
  // The bytes this run publishes at rel: the staged copy, or the file in
  // place when nothing is staged for it.
  [[nodiscard]] Result<std::shared_ptr<io::ReadSeeker>> current(const std::string& rel);
  // Whether staged holds the bytes of the file at local (false when there
  // is none); staged is rewound either way.
  [[nodiscard]] Result<bool> sameAsLocal(io::ReadSeeker& staged, const std::string& local);
  Error checkSignatures();
  Error verifySignature(const std::string& sig, bool clearsigned);
  // The paths the index in place lists; empty when there is none.
  std::set<std::string> listedInPlace() const;
  // Removes hash-named metadata files that neither the new nor the
  // replaced index lists.
  void pruneMetadata();
  Error primeMetadata();
  // The remote and the local packages after priming, duplicates refused,
  // each cut to its newest versions with Latest.
  struct BothSides {
    repository::PackageList remote;
    repository::PackageList local;
  };
  [[nodiscard]] Result<BothSides> comparedPackages();
  // Fetches needed on the worker pool and commits the journal; each entry
  // of needed is let go (left empty) once its package is done.
  Error transferAndCommit(std::stop_token st, NeededPackages& needed);
  // Whether the file at local has pkg's listed size and digest; the bytes
  // read count on bar. A file that cannot be read counts as different.
  bool alreadyOnDisk(std::stop_token st, const std::string& local, const repository::Package& pkg,
                     progress::Writer& bar) const;
  // Fetches pkg unless alreadyOnDisk; the verified file goes to placer
  // when given, and is placed at once otherwise.
  Error downloadOne(std::stop_token st, const repository::Package& pkg, progress::Writer& bar,
                    transaction::placer::Placer* placer = nullptr);

  const Config* cfg_;
  // Set by primeMetadata when the local package lists are the files the
  // remote side was just read from: the local packages are then the remote
  // ones, and the local lists are not read a second time.
  bool localIsRemote_ = false;
  std::string path_;
  std::string repoType_;
  std::unique_ptr<repository::Metadata> md_;
  std::unique_ptr<LocalRepo> dest_;
  std::shared_ptr<Fetcher> fetch_;
  std::shared_ptr<downloader::Downloader> client_;
  // Local paths of fetched index files that equal the file in place: not
  // replaced, read from where they are.
  std::set<std::string> unchanged_;
  // Extra files the upstream does not have, relative to the repository.
  std::set<std::string> missingExtras_;
  // After MirrorMetadata: what the new and the replaced index list.
  std::optional<std::set<std::string>> keep_;
  std::atomic<std::int64_t> fetched_{0};
  std::atomic<std::int64_t> bytes_{0};
  std::atomic<std::int64_t> failed_{0};
  std::atomic<std::int64_t> kept_{0};
};

}  // namespace kavrel::mirror
