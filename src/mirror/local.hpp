#pragma once
// One repository as it lies in the local mirror tree: where its files live,
// its own metadata read back from there, the journal through which every
// file written into it is staged, superseded-package cleanup and offline
// verification. Paths taken from metadata must stay inside the repository
// folder; anything else is refused with an error naming the path.

#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "repository/repository.hpp"
#include "transaction/journal/journal.hpp"

namespace kavrel::progress {
class Reader;
}
namespace kavrel::repomd {
struct RepoMD;
struct Package;
}  // namespace kavrel::repomd

namespace kavrel::mirror {

struct Config;

// The metadata object for a repository type word: "yum", "win" and "qormd"
// give yum metadata, "apt" apt metadata of the suite "stable" (exact,
// case-sensitive); any other word is an InvalidRepositoryTypeError.
namespace detail {
[[nodiscard]] Result<std::unique_ptr<repository::Metadata>> makeMetadata(std::string_view repoType);
bool isYum(std::string_view repoType);
bool isApt(std::string_view repoType);
}  // namespace detail

// The journal's commit record in a repository folder: present only while a
// commit runs, or after a run killed during one (the next writer finishes it).
inline constexpr std::string_view CommitRecordFile = ".kavrel-commit";

// File path (metadata or package) to whether it was read whole and matched
// its size and digest.
using VerifyResults = std::map<std::string, bool>;

class LocalRepo {
 public:
  // A new local repository for repoPath below root, with an empty journal and
  // the metadata its type selects. Fails with InvalidRepositoryTypeError for
  // an unknown type, or when repoPath climbs out of root. Touches no file.
  [[nodiscard]] static Result<std::unique_ptr<LocalRepo>> Create(const Config& cfg, std::string root,
                                                                 std::string repoPath, std::string repoType);

  LocalRepo(const LocalRepo&) = delete;
  LocalRepo& operator=(const LocalRepo&) = delete;

  // The repository folder: root / path.
  const std::string& GetRepoPath() const { return repoDir_; }
  // The metadata index inside it.
  std::string GetRepoMDPath() const;
  // The local path of p, given relative to the repository folder; an error
  // naming p when p is absolute or climbs out of the folder.
  [[nodiscard]] Result<std::string> GetPath(std::string_view p) const;

  // The index read as a repomd document (yum kinds only).
  [[nodiscard]] Result<repomd::RepoMD> GetRepoMD() const;
  // Has the metadata read its index from the repository folder.
  Error Parse();
  // Parse, then the package lists.
  Error ParsePrimary();
  // The package lists of the index read by Parse.
  Error ParsePrimaryFiles();
  // The packages of the parsed package lists; empty before ParsePrimary.
  repository::PackageList GetPackages() const;
  repository::Metadata& Metadata() { return *md_; }
  const std::shared_ptr<transaction::journal::Journal>& Journal() const { return journal_; }

  // Whether the local copy of af exists and has its size and digest.
  bool upToDate(const repository::ListedFile& af) const;

  // Removes the package files that its metadata lists but that are not
  // among the newest of their name. Missing files are skipped; the first
  // removal error stops it.
  Error CleanupOldPackages();

  // Checks every metadata file the index lists (size, and digest where the
  // digest streams accept its kind), then every package file (only the
  // newest with Latest) against its digest, on Workers threads. results
  // gets one flag per attempted file, metadata and packages alike; when a
  // package list fails, its packages are not checked. Fails with the error
  // of reading the index or the package lists, or with the cancellation
  // error when st was stopped (results then partial).
  Error Verify(std::stop_token st, VerifyResults& results);

 private:
  LocalRepo(const Config& cfg, std::string root, std::string repoPath, std::string repoType,
            std::unique_ptr<repository::Metadata> md);

  Error verifyOne(std::stop_token st, const repository::Package& pkg, progress::Reader& bar) const;
  // Whether the local copy of mf has the size and digest the index lists.
  Error verifyListed(std::stop_token st, const repository::ListedFile& mf) const;
  // The metadata part of Verify: whether every package list verified.
  [[nodiscard]] Result<bool> verifyMetadata(std::stop_token st, VerifyResults& results) const;
  Error cleanupYum();
  Error cleanupApt();
  Error removeOld(std::string_view rel);

  std::string root_;
  std::string path_;
  std::string repoDir_;
  std::string repoType_;
  std::shared_ptr<transaction::journal::Journal> journal_;
  std::unique_ptr<repository::Metadata> md_;
  const Config* cfg_;
};

// The key that pairs a package record with its newest counterpart:
// name:ver:epoch:rel:arch (version before epoch, as the cleanup has always
// keyed them).
namespace detail {
std::string generatePackageKey(const repomd::Package& p);
}  // namespace detail

}  // namespace kavrel::mirror
