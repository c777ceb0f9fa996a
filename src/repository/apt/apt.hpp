#pragma once
// Apt repository metadata: the Release file of one suite (dists/<suite>/
// Release) and the Packages files it lists, read through the control-file
// parser, behind the repository Metadata and Package interfaces; and the
// Debian version ordering that decides which package is newest. Parse
// failures come back as "error parsing release: ..." or "error parsing
// <file>: ...".

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "repository/apt/deb822/deb822.hpp"
#include "repository/repository.hpp"

namespace kavrel::repository::apt {

// Compares two Debian versions "[epoch:]upstream[-revision]": -1 when as is
// older, 1 when newer, 0 when they rank the same. Never fails: an epoch that
// is no number counts as 0.
int DebVerCmp(std::string_view as, std::string_view bs);

// The first record of a Release file.
struct Release {
  std::string Origin;
  std::string Label;
  std::string Suite;
  std::string Codename;
  std::string Changelogs;
  deb822::Time Date;
  deb822::Time ValidUntil;
  bool AcquireByHash = false;
  std::string Architectures;
  std::string Components;
  std::string Description;
  std::vector<std::string> Md5sum;
  // One element per line of the field: "<hex digest> <size, right-aligned in
  // 16 bytes> <path below dists/<suite>>"; the key line's own value first.
  std::vector<std::string> Sha256;
  // The same for SHA512, when the Release lists it.
  std::vector<std::string> Sha512;

  static const deb822::Schema<Release>& Deb822Schema();
};

// One record of a Packages file. The "Package" key lands in Name, since a
// member cannot share its class's name here.
struct Package {
  std::string Name;
  std::string Version;
  std::string Architecture;
  bool Essential = false;
  std::string Maintainer;
  std::string OriginalMaintainer;
  std::int64_t Size = 0;
  std::int64_t InstalledSize = 0;
  std::string Section;
  std::string Priority;
  std::string Homepage;
  std::string Description;
  std::string Filename;
  std::string Sha256;
  std::string Sha1;
  std::string Md5sum;
  std::string PreDepends;
  std::string Depends;
  std::string Recommends;
  std::string Suggests;
  std::string Conflicts;
  std::string Replaces;

  static const deb822::Schema<Package>& Deb822Schema();
};

// The package of one record, as the repository model sees it.
repository::PackagePtr MakePackage(Package rec);

// Checks that the clearsigned message in clearsigned carries exactly the
// text of text (line by line; line ends and trailing blanks do not count,
// as in an OpenPGP text signature), streaming both. Fails with "not a
// clearsigned message" or "signed text differs", or a read error.
Error CheckClearsignedText(io::Reader& clearsigned, io::Reader& text);

// Empty metadata of the suite: MetadataPath is "dists/<suite>/Release";
// its signatures are "InRelease" (clearsigned) and "Release.gpg" beside it.
// With "Acquire-By-Hash: yes", Paths also names each listed file's by-hash
// copies ("<folder>/by-hash/SHA256/<hex>", and SHA512 where listed) as
// optional files.
std::unique_ptr<repository::Metadata> MakeMetadata(std::string suite);

}  // namespace kavrel::repository::apt
