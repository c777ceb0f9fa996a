#pragma once
// Yum index (repomd.xml) and package list (gzip-compressed primary.xml)
// records, read by one streaming reader: zlib inflates in chunks into an
// expat push parser, and each package becomes a compact record as its end
// tag closes. Elements and attributes match by local name whatever their
// prefix; unknown ones are skipped (in a package list they are dropped
// before expat sees them, so their insides are not checked beyond the
// nesting of their tags). Integer fields allow surrounding white space and
// count empty as 0; anything else, malformed XML or a damaged gzip stream
// fails the whole document with the reader's error.
//
// Texts are views into the document's own arena: a record (and any copy of
// it) is valid only while the document that produced it lives. Documents
// are move-only; moving keeps the views valid.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "base/io.hpp"
#include "rpmutils/rpmutils.hpp"

namespace kavrel::repomd {

// Bounds that keep a hostile package list (a gzip bomb inflating to
// gigabytes) from exhausting memory: more records than any real repository
// holds, an element's text or the document's kept texts past these sizes, or
// about this many bytes (checked per read chunk) without a single element or
// text event, which expat would hold whole as one token, fail the document.
inline constexpr std::size_t MaxPackages = std::size_t{1} << 20;
inline constexpr std::size_t MaxTextLength = std::size_t{64} << 10;
inline constexpr std::size_t MaxTextTotal = std::size_t{256} << 20;
inline constexpr std::size_t MaxTokenLength = std::size_t{16} << 20;

// Owns the bytes of a document's texts; views it hands out stay put.
class TextArena {
 public:
  TextArena() = default;
  TextArena(TextArena&&) noexcept = default;
  TextArena& operator=(TextArena&&) noexcept = default;
  TextArena(const TextArena&) = delete;
  TextArena& operator=(const TextArena&) = delete;

  std::string_view Add(std::string_view s);
  // As Add, sharing one copy of each distinct short text (arches, epochs,
  // digest names) up to a fixed number of them.
  std::string_view Intern(std::string_view s);
  // Bytes held in blocks so far.
  std::size_t Allocated() const { return allocated_; }

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* cur_ = nullptr;
  std::size_t left_ = 0;
  std::unordered_set<std::string_view> interned_;
  std::size_t allocated_ = 0;
};

struct Location {
  std::string_view Path;  // href, relative to the repository
};

struct CheckSum {
  std::string_view Type;   // algorithm name as written
  std::string_view Value;  // hexadecimal as written
};

// One <data> entry of the index.
struct Data {
  std::string_view Type;  // "primary", "filelists", ...
  repomd::Location Location;
  std::int64_t Timestamp = 0;
  std::int64_t Size = 0;
  repomd::CheckSum CheckSum;
  std::int64_t OpenSize = 0;
  repomd::CheckSum OpenCheckSum;
};

struct RepoMD {
  std::int64_t Revision = 0;
  std::vector<repomd::Data> Data;  // document order
  // Each Data under its Type; of several with one type, the last.
  std::map<std::string_view, repomd::Data> TypeMap;
  TextArena Arena;
};

struct PackageVersion {
  std::string_view Epoch;    // attribute epoch
  std::string_view Version;  // attribute ver
  std::string_view Release;  // attribute rel
  std::string_view Text;     // the element's character data
};

struct PackageSize {
  std::int64_t Package = 0;    // attribute package: the file's size
  std::int64_t Installed = 0;  // attribute installed
};

// One <package> of the package list. Its summary, archive size and
// dependency lists are skipped while reading: nothing uses them.
struct Package {
  std::string_view Type;
  std::string_view Name;
  std::string_view Arch;
  PackageVersion Version;
  repomd::CheckSum CheckSum;
  PackageSize Size;
  repomd::Location Location;

  // When ver is empty and the version text is not, splits the text at "-":
  // the first piece becomes Version and a second one (if any) Release.
  void SplitVersionText();
  // The record's NEVRA, with the version text split as SplitVersionText
  // would; the record itself is left as it is.
  rpmutils::NEVRA NEVRA() const;
};

struct Primary {
  std::int64_t PackageCount = 0;  // attribute packages; a hint only
  std::vector<Package> Packages;  // document order
  TextArena Arena;
};

// Reads an index document to its end.
[[nodiscard]] Result<RepoMD> ParseRepoMD(io::Reader& r);
// ParseRepoMD of a file; the open error unchanged.
[[nodiscard]] Result<RepoMD> ParseRepoMDFile(const std::string& filename);
// Reads a gzip-compressed package list (whatever its name says).
[[nodiscard]] Result<Primary> ParsePrimary(io::Reader& r);
// ParsePrimary of a file; the open error unchanged.
[[nodiscard]] Result<Primary> ParsePrimaryFile(const std::string& filename);

// For each name, the records (copies, version filled in as NEVRA does) that
// rank newest by epoch, version and release, each distinct NEVRA once;
// ascending within a name, names in no defined order. The views point into
// p's arena.
std::vector<Package> NewestRecords(const Primary& p);

}  // namespace kavrel::repomd
