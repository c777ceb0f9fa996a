#pragma once
// What every kind of repository has in common: the Metadata and Package
// interfaces that yum and apt metadata implement, the ListedFile descriptor of one
// metadata file, and the operations built only on them (freshness of a local
// copy, reading a repository back from disk, keeping the newest packages).
// Also the digest kinds with their OpenSSL mapping, shared with the digest
// streams, and hexadecimal coding of digests.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/io.hpp"

namespace kavrel::repository {

// The algorithm of a digest; None means no digest is known.
enum class HashKind { None, MD5, SHA1, SHA224, SHA256, SHA384, SHA512 };

// "MD5", "SHA-1", "SHA-224", ... ; "none" for None.
std::string_view HashKindName(HashKind kind);
// The length of a digest of this kind in bytes; 0 for None.
std::size_t HashSize(HashKind kind);

// A running digest fed as a writer. Copy deleted, move noexcept.
class Hasher final : public io::Writer {
 public:
  // Fails for None or when OpenSSL cannot set up the digest.
  [[nodiscard]] static Result<Hasher> Create(HashKind kind);
  // The digest library's context, opaque outside the implementation.
  struct Context;
  ~Hasher() override;
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  Hasher(Hasher&& other) noexcept;
  Hasher& operator=(Hasher&& other) noexcept;

  HashKind Kind() const { return kind_; }
  Error Write(std::span<const char> data) override;
  // The raw digest of everything written; the hasher is spent afterwards.
  [[nodiscard]] Result<std::string> Sum();

 private:
  Hasher(HashKind kind, Context* ctx) : kind_(kind), ctx_(ctx) {}
  HashKind kind_ = HashKind::None;
  Context* ctx_ = nullptr;
};

// Equal bytes, compared in time that does not depend on where they differ
// (the lengths are not secret).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Hexadecimal digits of either case to bytes; an odd length or a non-hex
// character is an error naming it. Empty gives empty.
[[nodiscard]] Result<std::string> DecodeHex(std::string_view hex);
// Bytes to lower-case hexadecimal.
std::string EncodeHex(std::string_view bytes);

// One metadata file as its repository's index lists it.
struct ListedFile {
  std::string Path;       // relative to the repository, "/"-separated, as written
  std::int64_t Size = 0;  // expected length in bytes
  HashKind Hash = HashKind::None;
  std::string HashValue;  // raw digest bytes; unused when Hash is None
  bool Primary = false;   // a package list, read by ParsePrimary
  // A copy the upstream may not offer (a by-hash name of a listed file): a
  // missing one is skipped.
  bool Optional = false;

  bool operator==(const ListedFile&) const = default;
};

// One package file named by a package list. Immutable once made, so it may
// be read from any number of threads.
class Package {
 public:
  virtual ~Package() = default;

  struct Digest {
    HashKind Kind = HashKind::None;
    std::string Value;  // raw bytes; empty with None
  };
  // The expected digest of the package file; None and empty when the
  // metadata names an unknown algorithm or the value is not hex.
  virtual Digest Hash() const = 0;
  // The digest as the metadata writes it: the package's identity. The
  // texts a package hands out live as long as the package.
  virtual std::string_view HashKey() const = 0;
  virtual std::int64_t InstalledSize() const = 0;
  // Older than other by the ordering of its kind; other is of the same kind.
  virtual bool Less(const Package& other) const = 0;
  virtual std::string_view Name() const = 0;
  virtual std::int64_t PackageSize() const = 0;
  // Relative to the repository, lexically cleaned.
  virtual std::string_view Path() const = 0;
};

using PackagePtr = std::shared_ptr<const Package>;
using PackageList = std::vector<PackagePtr>;

// Where an index's signatures lie, relative to the repository; empty where
// the kind has none.
struct SignaturePaths {
  std::string Detached;     // a detached signature of the index
  std::string Clearsigned;  // the index's text in a clearsigned message
};

// One repository side's metadata: its index and its package lists. An
// implementation guards its parsed state with its own mutex, so every
// operation may be called from several threads.
class Metadata {
 public:
  virtual ~Metadata() = default;

  // Same kind, both indexes parsed, and the same publication of the
  // repository; false otherwise.
  virtual bool Equal(const Metadata& other) const = 0;
  // Files beside the index that it does not list (signatures, keys); they
  // may be missing upstream. Size 0, no digest, not primary.
  [[nodiscard]] virtual Result<std::vector<ListedFile>> ExtraPaths() const = 0;
  // The index's path relative to the repository, "/"-separated.
  virtual std::string MetadataPath() const = 0;
  // Where the upstream signs the index (among ExtraPaths).
  virtual SignaturePaths Signatures() const { return {}; }
  // Whether the file at p (relative to the repository) is named by its
  // digest, so that a new publication never reuses its name: only such
  // files may be pruned once no index lists them.
  virtual bool IsHashNamed(std::string_view /*p*/) const { return false; }
  // The packages of the package lists parsed so far; empty before any.
  virtual PackageList Packages() const = 0;
  // Reads an index from r; on failure the previous index stays.
  virtual Error Parse(io::Reader& r) = 0;
  // Reads one package list from r as it lies on disk (the implementation
  // decompresses); mf is the ListedFile it came from, for messages.
  virtual Error ParsePrimary(const ListedFile& mf, io::Reader& r) = 0;
  // The files the parsed index lists, in its order; empty before Parse.
  [[nodiscard]] virtual Result<std::vector<ListedFile>> Paths() const = 0;
};

// Whether df holds exactly what rf describes: the length first (one seek),
// then the digest, streamed, when one is known. On true the position is back
// at the start; on false it is wherever the check stopped. Never an error:
// a failed seek or read is false.
bool UpToDate(const ListedFile& rf, io::ReadSeeker& df);

// Has md parse its index file from the repository folder root; the open
// error or md's parse error unchanged.
Error ParseMetadataFile(Metadata& md, const std::string& root);

// Has md parse every package list its index lists, from the repository
// folder root, in index order; stops at the first error (from Paths, opening
// a file or ParsePrimary), lists parsed before stay parsed.
Error ParsePrimaryFiles(Metadata& md, const std::string& root);

// For each name, every package that ties with its newest (ascending within
// a name; names in no defined order).
PackageList NewestVersions(const PackageList& packages);

}  // namespace kavrel::repository
