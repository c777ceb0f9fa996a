/*
 * Tests the apt repository format. It covers Debian version ordering, parsing a Release file into
 * the files it lists, recognising by-hash paths, checking a clearsigned copy against the Release,
 * and parsing Packages lists into packages. It also covers how metadata objects compare and how
 * they behave when parsing fails or runs alongside readers. Most tests build Release and Packages
 * text in memory with the helpers here and feed it through Parse and ParsePrimary; one reads a
 * fixture tree on disk through ParseMetadataFile and ParsePrimaryFiles. Repeated Parse calls on
 * one object replace its Release, while ParsePrimary calls add to one package map.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "base/file.hpp"
#include "base/io.hpp"
#include "repository/apt/apt.hpp"
#include "temp_dir_test.hpp"

namespace kavrel::repository::apt {
namespace {

namespace fs = std::filesystem;
using kavrel::testing::Put;
using ::testing::HasSubstr;

// The fixture tree sits in the source tree, found through the KAVREL_SOURCE_DIR macro, and is read
// in place.
const std::string fixtureRoot = std::string(KAVREL_SOURCE_DIR) + "/tests/unit/fixtures/apt";

// Gives 64 hex characters, the length of a SHA-256 digest. With a hex digit such as 'a' it decodes
// to 32 bytes of 0xaa, which the expectations below rely on.
std::string digestOf(char c) {
  return std::string(64, c);
}

// A Release checksum line: digest, blank, size right-aligned in 16, blank, name.
std::string sumLine(const std::string& hex, std::int64_t size, const std::string& name) {
  return fmt::format(" {} {:>16} {}\n", hex, size, name);
}

Error parseText(Metadata& md, const std::string& text) {
  io::SpanReader r(text);
  return md.Parse(r);
}

// The path is what error messages name. Primary is set, and size and digest are left empty.
Error parsePrimaryText(Metadata& md, const std::string& path, const std::string& text) {
  io::SpanReader r(text);
  return md.ParsePrimary(ListedFile{path, 0, HashKind::None, "", true}, r);
}

std::string packageRecord(const std::string& name, const std::string& version, const std::string& filename,
                          const std::string& sha256) {
  return fmt::format("Package: {}\nVersion: {}\nFilename: {}\nSize: 10\nInstalled-Size: 4\nSHA256: {}\n\n", name,
                     version, filename, sha256);
}

// The table fixes these rules. An epoch before ':' outranks the rest of the version, and an empty
// epoch equals 0. '~' sorts below everything, even the end of the string. Digit runs compare by
// value at any length, ignoring leading zeros. Uppercase sorts below lowercase. The part after the
// last '-' only breaks ties between equal upstream versions.
TEST(DebVerCmp, Table) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"1.0", "1.0", 0},
      {"1.0", "1.1", -1},
      {"1.0-1", "1.0-2", -1},
      {"2.30-1", "2.4-1", 1},
      {"1.0-1ubuntu1", "1.0-1", 1},
      {"1:1.0", "2.0", 1},
      {"0:1.0", "1.0", 0},
      {"x:1.0", "1.0", 0},
      {"1.0~rc1", "1.0", -1},
      {"1.0~rc1-1", "1.0-1", -1},
      {"~", "~~", 1},
      {"", "~", 1},
      {"1.0", "1.0a", -1},
      {"1.0", "1.0+1", -1},
      {"1.0A", "1.0a", -1},
      {"a", "1", 1},
      {"007", "7", 0},
      {"1.00", "1.0", 0},
      {"1.0.", "1.0", 1},
      // The revision after the last "-" only breaks ties between equal
      // upstream versions, so a longer upstream version is newer.
      {"1.0a-1", "1.0-1", 1},
      {"1.0+b1-1", "1.0-1", 1},
      {"1.0+dfsg", "1.0-1", 1},
      {"1.0+dfsg-1", "1.0-1", 1},
      {"1.0-1+b1", "1.0-1", 1},
      {"1.0-1~bpo1", "1.0-1", -1},
      {"2.0-1-1", "2.0-1", 1},  // upstream "2.0-1" against "2.0"
      {"1:1.0-1", "1:1.0-2", -1},
      {"-1:5", "0:1", -1},
      {"99999999999999999999:1", "1:1", 1},
      {":1.0", "1.0", 0},
      // Digit runs compare exactly, however long.
      {"1.99999999999999999999", "1.99999999999999999998", 1},
      {"1.000000000000000000000000000001", "1.1", 0},
  };
  for (const auto& c : cases) {
    // Reversing the arguments must negate the result, so each row is checked both ways.
    EXPECT_EQ(DebVerCmp(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(DebVerCmp(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(Metadata, MetadataPathAndNothingParsed) {
  auto md = MakeMetadata("stable");
  // The Release path is built from the suite name under dists/.
  EXPECT_EQ(md->MetadataPath(), "dists/stable/Release");
  EXPECT_EQ(MakeMetadata("bookworm")->MetadataPath(), "dists/bookworm/Release");
  auto paths = md->Paths();
  ASSERT_TRUE(paths.has_value());
  EXPECT_TRUE(paths->empty());
  EXPECT_TRUE(md->Packages().empty());
  // The signatures beside the Release: a clearsigned copy and a detached one.
  auto extras = md->ExtraPaths().value();
  ASSERT_EQ(extras.size(), 2u);
  EXPECT_EQ(extras[0].Path, "dists/stable/InRelease");
  EXPECT_EQ(extras[1].Path, "dists/stable/Release.gpg");
  EXPECT_EQ(md->Signatures().Clearsigned, "dists/stable/InRelease");
  EXPECT_EQ(md->Signatures().Detached, "dists/stable/Release.gpg");
  // Before anything is parsed there is no date, and metadata without a date is never equal, even
  // to itself.
  EXPECT_FALSE(md->Equal(*md));
}

// With Acquire-By-Hash, every listed file also has optional copies named by
// its digests, after all the listed files; without it there are none.
TEST(Metadata, ByHashCopies) {
  const std::string body = "SHA256:\n" + sumLine(digestOf('a'), 10, "main/binary-amd64/Packages") +
                           sumLine(digestOf('b'), 5, "main/binary-amd64/Packages.gz") + "SHA512:\n" +
                           sumLine(std::string(128, 'c'), 10, "main/binary-amd64/Packages");
  auto plain = MakeMetadata("stable");
  ASSERT_OK(parseText(*plain, "Suite: stable\n" + body));
  // Without Acquire-By-Hash only the two SHA256 lines become paths; the SHA512 line adds none.
  EXPECT_EQ(plain->Paths().value().size(), 2u);

  auto md = MakeMetadata("stable");
  ASSERT_OK(parseText(*md, "Suite: stable\nAcquire-By-Hash: yes\n" + body));
  auto paths = md->Paths().value();
  // With it, each of the three checksum lines, SHA512 included, adds a copy under
  // by-hash/<kind>/<digest> in the listed file's directory: 2 listed files plus 3 copies.
  ASSERT_EQ(paths.size(), 5u);
  const std::string dir = "dists/stable/main/binary-amd64/";
  EXPECT_EQ(paths[0].Path, dir + "Packages");
  EXPECT_FALSE(paths[0].Optional);
  EXPECT_EQ(paths[2].Path, dir + "by-hash/SHA256/" + digestOf('a'));
  EXPECT_EQ(paths[3].Path, dir + "by-hash/SHA256/" + digestOf('b'));
  EXPECT_EQ(paths[4].Path, dir + "by-hash/SHA512/" + std::string(128, 'c'));
  EXPECT_EQ(paths[4].Hash, HashKind::SHA512);
  // Each copy takes its kind and size from its own checksum line.
  EXPECT_EQ(paths[4].Size, 10);
  for (std::size_t i = 2; i < paths.size(); ++i) {
    EXPECT_TRUE(paths[i].Optional) << paths[i].Path;
    EXPECT_FALSE(paths[i].Primary) << paths[i].Path;
    EXPECT_TRUE(md->IsHashNamed(paths[i].Path)) << paths[i].Path;
  }
}

TEST(Metadata, HashNamedFiles) {
  auto md = MakeMetadata("stable");
  const std::string dir = "dists/stable/main/binary-amd64/";
  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {dir + "by-hash/SHA256/" + digestOf('a'), true},
      {"dists/stable/by-hash/MD5Sum/" + std::string(32, 'f'), true},
      {dir + "by-hash/SHA512/" + digestOf('a'), false},  // length of the wrong kind
      {dir + "by-hash/SHA256/" + digestOf('A'), false},
      {dir + "by-hash/SHA256/." + digestOf('a').substr(1), false},
      {dir + "by-hash/OTHER/" + digestOf('a'), false},
      {dir + "Packages", false},
      {dir + "SHA256/" + digestOf('a'), false},
      {"dists/other/by-hash/SHA256/" + digestOf('a'), false},
      {"pool/main/by-hash/SHA256/" + digestOf('a'), false},
  };
  // A hash-named path needs by-hash/<kind>/<digest> below this suite's dists directory, a known
  // kind, and lowercase hex of that kind's length. 64 digits fit SHA256 but not SHA512. Uppercase,
  // a leading dot, an unknown kind, a missing by-hash step, another suite and the pool are each
  // refused.
  for (const auto& c : cases) EXPECT_EQ(md->IsHashNamed(c.path), c.want) << c.path;
}

Error checkClearsigned(const std::string& message, const std::string& text) {
  io::SpanReader m(message);
  io::SpanReader t(text);
  return CheckClearsignedText(m, t);
}

// A clearsigned copy must carry exactly the Release beside it; line ends,
// trailing blanks and dash-escaping do not count, anything else does.
TEST(ClearsignedText, Table) {
  const std::string head = "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA512\n\n";
  const std::string sig = "-----BEGIN PGP SIGNATURE-----\n\nabc\n-----END PGP SIGNATURE-----\n";
  const std::string release = "Origin: x\nSuite: stable\n";
  // "Longer" and "shorter" compare the Release to the signed message. A Release that lacks only
  // its final newline still matches.
  struct Case {
    std::string name;
    std::string message;
    std::string text;
    std::string want;  // empty: accepted
  } cases[] = {
      {"same", head + release + sig, release, ""},
      {"crlf and blanks", head + "Origin: x \r\nSuite: stable\r\n" + sig, release, ""},
      {"dash-escaped", head + "- -x\n" + sig, "-x\n", ""},
      {"no final newline in text", head + release + sig, "Origin: x\nSuite: stable", ""},
      {"changed line", head + "Origin: y\nSuite: stable\n" + sig, release, "signed text differs"},
      {"text longer", head + "Origin: x\n" + sig, release, "signed text differs"},
      {"text shorter", head + release + "Extra: 1\n" + sig, release, "signed text differs"},
      {"no header", release + sig, release, "not a clearsigned message"},
      {"no signature", head + release, release, "not a clearsigned message"},
      {"empty", "", release, "not a clearsigned message"},
  };
  for (const auto& c : cases) {
    Error err = checkClearsigned(c.message, c.text);
    // An empty want means accepted, so no error is mapped to the empty string for a single
    // comparison.
    EXPECT_EQ(err ? err.Message() : std::string(), c.want) << c.name;
  }
}

// Metadata made by dpkg-deb and apt-ftparchive (see make_apt_fixture.sh).
TEST(Metadata, ReadsRealRepository) {
  auto md = MakeMetadata("stable");
  // Reads dists/stable/Release below the fixture root.
  ASSERT_OK(ParseMetadataFile(*md, fixtureRoot));
  auto paths = md->Paths();
  ASSERT_TRUE(paths.has_value()) << paths.error().Message();
  ASSERT_EQ(paths->size(), 2u);
  const ListedFile& packages = (*paths)[0];
  EXPECT_EQ(packages.Path, "dists/stable/main/binary-amd64/Packages");
  EXPECT_TRUE(packages.Primary);
  EXPECT_EQ(packages.Hash, HashKind::SHA256);
  EXPECT_EQ((*paths)[1].Path, "dists/stable/main/binary-amd64/Packages.gz");
  EXPECT_FALSE((*paths)[1].Primary);

  // The listed size and digest describe the file the tools wrote.
  auto f = os::File::Open(fixtureRoot + "/" + packages.Path);
  ASSERT_TRUE(f.has_value());
  // UpToDate against the real file confirms the parsed size and digest match what the tools wrote.
  EXPECT_TRUE(UpToDate(packages, *f));

  ASSERT_OK(ParsePrimaryFiles(*md, fixtureRoot));
  auto pkgs = md->Packages();
  ASSERT_EQ(pkgs.size(), 2u);
  // Less follows Debian version order, so 1.0-1 sorts before 1.0+dfsg-1, as in the version table
  // where a longer upstream version wins.
  std::sort(pkgs.begin(), pkgs.end(), [](const PackagePtr& a, const PackagePtr& b) { return a->Less(*b); });
  EXPECT_EQ(pkgs[0]->Path(), "pool/main/k/kavrel-demo/kavrel-demo_1.0-1_amd64.deb");
  EXPECT_EQ(pkgs[1]->Path(), "pool/main/k/kavrel-demo/kavrel-demo_1.0+dfsg-1_amd64.deb");
  for (const auto& p : pkgs) {
    EXPECT_EQ(p->Name(), "kavrel-demo");
    EXPECT_GT(p->PackageSize(), 0);
    EXPECT_EQ(p->HashKey().size(), 64u);
    auto d = p->Hash();
    EXPECT_EQ(d.Kind, HashKind::SHA256);
    // HashKey is the record's hex text, and encoding the decoded digest gives it back, so the
    // fixture's keys are lowercase.
    EXPECT_EQ(EncodeHex(d.Value), p->HashKey());
  }

  auto latest = NewestVersions(md->Packages());
  ASSERT_EQ(latest.size(), 1u);
  EXPECT_EQ(latest[0]->Path(), "pool/main/k/kavrel-demo/kavrel-demo_1.0+dfsg-1_amd64.deb");

  auto again = MakeMetadata("stable");
  ASSERT_OK(ParseMetadataFile(*again, fixtureRoot));
  // Two parses of the same Release carry the same Date and so compare equal.
  EXPECT_TRUE(md->Equal(*again));
}

TEST(Metadata, PathsFromChecksumLines) {
  auto md = MakeMetadata("stable");
  // The SHA1 section is skipped; only SHA256 lines are listed.
  std::string release = "Date: Sat, 07 Dec 2019 10:15:00 UTC\nSHA1:\n " + std::string(40, 'f') +
                        " 1 ignored\nSHA256:\n" + sumLine(digestOf('a'), 1234, "main/binary-amd64/Packages") +
                        sumLine(digestOf('B'), 99, "main/binary-amd64/Packages.gz") +
                        sumLine(digestOf('c'), 5, "main/binary-amd64/Packages.diff/Index") +
                        sumLine(digestOf('d'), 0, "main/i18n/Translation-en") +
                        sumLine(digestOf('e'), 7, "main/debian-installer/binary-amd64/Packages") +
                        sumLine(digestOf('f'), 8, "main/binary-amd64/Packages/other");
  ASSERT_OK(parseText(*md, release));
  auto paths = md->Paths();
  ASSERT_TRUE(paths.has_value()) << paths.error().Message();
  // Every path is joined under dists/stable, and uppercase digits decode like lowercase ('B' gives
  // 0xbb). Packages.diff/Index is left out. The two files named Packages are primary, while
  // Packages.gz, Translation-en and Packages/other are not.
  std::vector<ListedFile> want = {
      {"dists/stable/main/binary-amd64/Packages", 1234, HashKind::SHA256, std::string(32, '\xaa'), true},
      {"dists/stable/main/binary-amd64/Packages.gz", 99, HashKind::SHA256, std::string(32, '\xbb'), false},
      {"dists/stable/main/i18n/Translation-en", 0, HashKind::SHA256, std::string(32, '\xdd'), false},
      {"dists/stable/main/debian-installer/binary-amd64/Packages", 7, HashKind::SHA256, std::string(32, '\xee'), true},
      {"dists/stable/main/binary-amd64/Packages/other", 8, HashKind::SHA256, std::string(32, '\xff'), false},
  };
  EXPECT_EQ(*paths, want);
}

TEST(Metadata, ChecksumLineEdges) {
  const std::string hex = digestOf('0');
  // 82 bytes: digest, separator, 16-byte size, separator, empty name.
  std::string exact = hex + " " + fmt::format("{:>16}", 3) + " ";
  ASSERT_EQ(exact.size(), 82u);
  auto md = MakeMetadata("stable");
  ASSERT_OK(parseText(*md, "SHA256:\n " + exact + "\n"));
  auto paths = md->Paths();
  ASSERT_TRUE(paths.has_value()) << paths.error().Message();
  ASSERT_EQ(paths->size(), 1u);
  // An empty name leaves the suite directory itself as the path.
  EXPECT_EQ((*paths)[0].Path, "dists/stable");
  EXPECT_EQ((*paths)[0].Size, 3);

  // A SHA256 key without lines lists nothing; no SHA256 key is an error.
  ASSERT_OK(parseText(*md, "SHA256:\n"));
  EXPECT_TRUE(md->Paths().value().empty());
  ASSERT_OK(parseText(*md, "Origin: x\nMD5Sum:\n " + std::string(32, 'a') + " 1 main/Packages\n"));
  // Parse succeeds; the missing SHA256 section is only reported when Paths is called.
  EXPECT_EQ(md->Paths().error().Message(), "release is missing SHA256");

  struct Case {
    std::string line;
    std::string message;
  } cases[] = {
      {exact.substr(0, 81), "error parsing release: line too short"},
      {hex + " " + fmt::format("{:<16}", 3) + " main/Packages", "error parsing release: invalid integer"},
      {hex + " " + fmt::format("{:>16}", "12a") + " main/Packages", "error parsing release: invalid integer"},
      {hex + " " + fmt::format("{:>16}", -3) + " main/Packages", "error parsing release: negative size"},
      {"g" + hex.substr(1) + " " + fmt::format("{:>16}", 3) + " main/Packages", "error parsing release: "},
      {hex + " " + fmt::format("{:>16}", 3) + " ../../../etc/passwd",
       "error parsing release: path ../../../etc/passwd leaves the repository"},
  };
  for (const auto& c : cases) {
    // Checksum lines are checked lazily: each bad line parses cleanly and only Paths fails. 81
    // bytes, one short of the line above, is too short. The size must fill its 16 columns
    // right-aligned, so a left-aligned 3 with trailing blanks is refused. A bad digest character
    // is matched only on the message prefix.
    ASSERT_OK(parseText(*md, "SHA256:\n " + c.line + "\n"));
    auto p = md->Paths();
    ASSERT_FALSE(p.has_value()) << c.line;
    EXPECT_THAT(p.error().Message(), HasSubstr(c.message)) << c.line;
  }
}

TEST(Metadata, ParseFailuresKeepThePreviousRelease) {
  auto md = MakeMetadata("stable");
  ASSERT_OK(parseText(
      *md, "Date: Sat, 07 Dec 2019 10:15:00 UTC\nSHA256:\n" + sumLine(digestOf('a'), 1, "main/binary-amd64/Packages")));
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "error parsing release: EOF"},
      {"\n# nothing\n\n", "error parsing release: EOF"},
      {"Date: 07 Dec 2019\n", "error parsing release: line 1: invalid date: \"07 Dec 2019\""},
      {"Origin: x\nAcquire-By-Hash: maybe\n", "error parsing release: line 2: invalid boolean: \"maybe\""},
      {" SHA256:\n", "error parsing release: line 1: unexpected continuation"},
      {"Origin x\n", "error parsing release: line 1: expected key and value"},
      {"Origin: " + std::string(70000, 'x') + "\n", "error parsing release: line too long"},
  };
  // Line numbers count from 1 in the given text. Empty input and input holding only blank and
  // comment lines both end as EOF.
  for (const auto& c : cases) {
    auto err = parseText(*md, c.text);
    EXPECT_EQ(err.Message(), c.message);
  }
  // Each failing Parse returned its error but kept the earlier Release, so its one path is still
  // listed.
  EXPECT_EQ(md->Paths().value().size(), 1u);
}

TEST(Metadata, EqualByReleaseInstant) {
  auto md = [](const std::string& date) {
    auto m = MakeMetadata("stable");
    // An empty date string builds a Release with no Date field.
    EXPECT_OK(parseText(*m, date.empty() ? "Origin: x\n" : "Date: " + date + "\n"));
    return m;
  };
  auto a = md("Sat, 07 Dec 2019 10:15:00 UTC");
  // Dates are compared as instants: 11:15 at +0100 is 10:15 UTC, while one second later differs.
  auto b = md("Sat, 07 Dec 2019 11:15:00 +0100");
  auto c = md("Sat, 07 Dec 2019 10:15:01 UTC");
  auto undated = md("");
  EXPECT_TRUE(a->Equal(*b));
  EXPECT_TRUE(b->Equal(*a));
  EXPECT_FALSE(a->Equal(*c));
  // A parsed release is never equal to one with nothing parsed, in either order.
  EXPECT_FALSE(a->Equal(*MakeMetadata("stable")));
  EXPECT_FALSE(MakeMetadata("stable")->Equal(*a));
  EXPECT_FALSE(undated->Equal(*md("")));  // no date tells two releases apart
}

TEST(Metadata, PackageListsAddToOneMap) {
  auto md = MakeMetadata("stable");
  const std::string shared = packageRecord("a", "1", "pool/main/a/a_1_all.deb", digestOf('1'));
  ASSERT_OK(parsePrimaryText(*md, "dists/stable/main/binary-amd64/Packages",
                             shared + packageRecord("b", "2", "pool/main/b/b_2_amd64.deb", digestOf('2'))));
  ASSERT_OK(parsePrimaryText(*md, "dists/stable/main/binary-i386/Packages",
                             shared + packageRecord("b", "2", "pool/main/b/b_2_i386.deb", digestOf('3'))));
  // Both lists add to one map keyed by package path: the shared record for a appears once, and
  // both b files stay since their paths differ.
  auto pkgs = md->Packages();
  std::vector<std::string> got;
  for (const auto& p : pkgs) got.emplace_back(p->Path());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"pool/main/a/a_1_all.deb", "pool/main/b/b_2_amd64.deb",
                                           "pool/main/b/b_2_i386.deb"}));
}

// A later list that lists a path again replaces its package for later
// callers; packages handed out before stay what they were.
TEST(Metadata, PackagesHandedOutOutliveTheirReplacement) {
  auto md = MakeMetadata("stable");
  const std::string path = "pool/main/a/a_1_all.deb";
  ASSERT_OK(parsePrimaryText(*md, "dists/stable/main/binary-amd64/Packages",
                             packageRecord("a", "1", path, digestOf('1')) +
                                 packageRecord("a", "1", "./" + path, digestOf('2')) +
                                 packageRecord("a", "1", path, digestOf('3'))));
  // Within one list a repeated path replaces the earlier record, so digest 1 gives way to 3. "./"
  // + path is a separate key, yet it reports the cleaned path.
  auto before = md->Packages();
  ASSERT_EQ(before.size(), 2u) << "a path as written names a package";
  // The i386 list names the path again, replacing digest 3 with 4 for later callers.
  ASSERT_OK(
      parsePrimaryText(*md, "dists/stable/main/binary-i386/Packages", packageRecord("a", "2", path, digestOf('4'))));
  std::map<std::string, std::string> was, now;
  for (const auto& p : before) was[std::string(p->HashKey())] = p->Path();
  for (const auto& p : md->Packages()) now[std::string(p->HashKey())] = p->Path();
  // Packages taken before the second list still show digest 3, so handed-out packages are not
  // changed in place.
  EXPECT_EQ(was, (std::map<std::string, std::string>{{digestOf('2'), path}, {digestOf('3'), path}}));
  EXPECT_EQ(now, (std::map<std::string, std::string>{{digestOf('2'), path}, {digestOf('4'), path}}));
}

TEST(Metadata, PackageListFailuresKeepEarlierPackages) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {packageRecord("a", "1", "pool/a_1.deb", digestOf('1')) + " continuation\nPackage: b\n",
       "error parsing dists/stable/main/binary-amd64/Packages: line 8: unexpected continuation"},
      {packageRecord("a", "1", "pool/a_1.deb", digestOf('1')) + "Package: b\nSize: 99999999999999999999\n",
       "error parsing dists/stable/main/binary-amd64/Packages: line 9: integer out of range: "
       "\"99999999999999999999\""},
      {packageRecord("a", "1", "pool/a_1.deb", digestOf('1')) + "Package: b\nEssential: perhaps\n",
       "error parsing dists/stable/main/binary-amd64/Packages: line 9: invalid boolean: \"perhaps\""},
      {packageRecord("a", "1", "pool/a_1.deb", digestOf('1')) + "Package: b\nInstalled-Size: 1\n 2\n",
       "error parsing dists/stable/main/binary-amd64/Packages: line 10: invalid continuation in field"},
      {packageRecord("a", "1", "pool/a_1.deb", digestOf('1')) + "Description: " + std::string(65537, 'x'),
       "error parsing dists/stable/main/binary-amd64/Packages: line too long"},
      {packageRecord("a", "1", "pool/a_1.deb", digestOf('1')) +
           packageRecord("b", "1", "pool/../../../etc/b.deb", digestOf('2')),
       "error parsing dists/stable/main/binary-amd64/Packages: package path \"pool/../../../etc/b.deb\" is not "
       "inside the repository"},
      {packageRecord("a", "1", "pool/a_1.deb", digestOf('1')) + "Package: b\nVersion: 1\n",
       "error parsing dists/stable/main/binary-amd64/Packages: package path \"\" is not inside the repository"},
  };
  // Each case starts from fresh metadata. Errors name the listed path and count lines across the
  // whole text.
  for (const auto& c : cases) {
    auto md = MakeMetadata("stable");
    auto err = parsePrimaryText(*md, "dists/stable/main/binary-amd64/Packages", c.text);
    EXPECT_EQ(err.Message(), c.message);
    auto pkgs = md->Packages();
    // The complete record for a survives, while the failing record b is dropped. A record ending
    // at end of input without a blank line is still checked, so b without a Filename fails on its
    // empty path.
    ASSERT_EQ(pkgs.size(), 1u) << c.message;
    EXPECT_EQ(pkgs[0]->Name(), "a");
  }
}

TEST(Package, FieldsDigestsAndOrder) {
  Package rec;
  rec.Name = "a";
  rec.Version = "1.0-1";
  // Path cleans the Filename: empty and '.' segments drop, and x/.. cancels out.
  rec.Filename = "pool//main/./a/x/../a_1.0-1_all.deb";
  rec.Sha256 = "ABCDEF" + std::string(58, '0');
  rec.Size = 10;
  rec.InstalledSize = 20;
  auto p = MakePackage(rec);
  EXPECT_EQ(p->Path(), "pool/main/a/a_1.0-1_all.deb");
  // HashKey keeps the text as written, uppercase included, while Hash holds the decoded bytes,
  // which encode back in lowercase.
  EXPECT_EQ(p->HashKey(), rec.Sha256);
  EXPECT_EQ(p->Hash().Kind, HashKind::SHA256);
  EXPECT_EQ(EncodeHex(p->Hash().Value), "abcdef" + std::string(58, '0'));
  EXPECT_EQ(p->PackageSize(), 10);
  EXPECT_EQ(p->InstalledSize(), 20);

  rec.Sha256 = "not hex";
  auto bad = MakePackage(rec);
  // Text that is not hex yields kind None and no bytes, yet HashKey still returns it.
  EXPECT_EQ(bad->Hash().Kind, HashKind::None);
  EXPECT_TRUE(bad->Hash().Value.empty());
  EXPECT_EQ(bad->HashKey(), "not hex");

  rec.Sha256.clear();
  // An empty digest still reports SHA256, just with no bytes.
  EXPECT_EQ(MakePackage(rec)->Hash().Kind, HashKind::SHA256);
  EXPECT_TRUE(MakePackage(rec)->Hash().Value.empty());

  rec.Version = "1.0-2";
  auto newer = MakePackage(rec);
  // Less orders by version and is strict: a package is not less than itself.
  EXPECT_TRUE(p->Less(*newer));
  EXPECT_FALSE(newer->Less(*p));
  EXPECT_FALSE(p->Less(*p));
  auto latest = NewestVersions({newer, p});
  ASSERT_EQ(latest.size(), 1u);
  // NewestVersions hands back the same shared object, since the pointers compare equal.
  EXPECT_EQ(latest[0], newer);
}

// Parsing on one object while others read it and compare against it.
TEST(Metadata, ConcurrentUse) {
  auto a = MakeMetadata("stable");
  auto b = MakeMetadata("stable");
  const std::string release =
      "Date: Sat, 07 Dec 2019 10:15:00 UTC\nSHA256:\n" + sumLine(digestOf('a'), 1, "main/binary-amd64/Packages");
  ASSERT_OK(parseText(*b, release));
  std::string list;
  // Two hundred records share the name p, with versions 0 to 199 and distinct paths. Reparsing the
  // same paths replaces entries, so the map never holds more than 200.
  for (int i = 0; i < 200; ++i) list += packageRecord("p", std::to_string(i), fmt::format("pool/p_{}.deb", i), "00");
  {
    // The jthreads join at the end of this block, before the final checks run.
    std::vector<std::jthread> threads;
    // Writer: parses the Release and then the list into a, 50 times.
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        EXPECT_OK(parseText(*a, release));
        EXPECT_OK(parsePrimaryText(*a, "dists/stable/main/binary-amd64/Packages", list));
      }
    });
    // Reader: compares a with b both ways and reads Paths and Packages while a is being rewritten.
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        (void)b->Equal(*a);
        (void)a->Equal(*b);
        (void)a->Paths();
        EXPECT_LE(a->Packages().size(), 200u);
      }
    });
  }
  // Both objects end with the same Date, and all 200 packages share one name, so one newest
  // version remains.
  EXPECT_TRUE(a->Equal(*b));
  EXPECT_EQ(NewestVersions(a->Packages()).size(), 1u);
}

using ParsePrimaryFilesTest = kavrel::testing::TempDirTest;

TEST_F(ParsePrimaryFilesTest, SecondListMissing) {
  const std::string list = packageRecord("a", "1", "pool/a_1.deb", digestOf('1'));
  // The Release lists amd64 and i386 Packages, but only the amd64 list is written.
  Put(dir / "dists/stable/main/binary-amd64/Packages", list);
  Put(dir / "dists/stable/Release", "SHA256:\n" + sumLine(digestOf('a'), 1, "main/binary-amd64/Packages") +
                                        sumLine(digestOf('b'), 1, "main/binary-i386/Packages"));
  auto md = MakeMetadata("stable");
  ASSERT_OK(ParseMetadataFile(*md, dir.string()));
  auto err = ParsePrimaryFiles(*md, dir.string());
  // The error is not-exist and names the missing list, while the packages from the list read
  // before it are kept.
  EXPECT_TRUE(IsNotExist(err)) << err.Message();
  EXPECT_THAT(err.Message(), HasSubstr("dists/stable/main/binary-i386/Packages"));
  EXPECT_EQ(md->Packages().size(), 1u);
}

}  // namespace
}  // namespace kavrel::repository::apt
