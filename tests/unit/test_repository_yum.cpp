/*
 * Tests the yum metadata reader. Parse reads the repomd.xml index: a revision plus data entries.
 * Paths decodes each entry into a ListedFile with path, size, hash kind, raw digest and a primary
 * flag. ParsePrimary reads a gzip-compressed package list and replaces the package list held
 * before. Packages and NewestVersions expose the packages, and Equal compares revisions. A failed
 * Parse or ParsePrimary leaves the earlier state in place.
 */
#include "repository/yum/yum.hpp"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_data.hpp"

#include <zlib.h>
#include "test_support.hpp"

#include "base/file.hpp"

namespace kavrel::repository::yum {
namespace {

namespace fs = std::filesystem;

// A committed sample repository under the source tree, with KAVREL_SOURCE_DIR supplied by the
// build.
const std::string fixtureRoot = std::string(KAVREL_SOURCE_DIR) + "/tests/unit/fixtures/yum";

using kavrel::testing::Gzip;

Error parse(Metadata& md, const std::string& xml) {
  io::SpanReader r(xml);
  return md.Parse(r);
}

Error parsePrimary(Metadata& md, const std::string& bytes) {
  io::SpanReader r(bytes);
  // An empty ListedFile, because the primary bytes are handed over directly.
  return md.ParsePrimary(ListedFile{}, r);
}

TEST(YumMetadata, RealRepositoryFromDisk) {
  auto md = MakeMetadata();
  EXPECT_EQ(md->MetadataPath(), "repodata/repomd.xml");
  // Before any parse, Paths returns an empty list rather than an error.
  EXPECT_TRUE(md->Paths()->empty());
  EXPECT_TRUE(md->Packages().empty());
  ASSERT_OK(ParseMetadataFile(*md, fixtureRoot));
  auto files = md->Paths();
  ASSERT_TRUE(files.has_value()) << files.error().Message();
  ASSERT_EQ(files->size(), 3u);
  EXPECT_TRUE((*files)[0].Primary);
  EXPECT_FALSE((*files)[1].Primary);
  EXPECT_FALSE((*files)[2].Primary);
  for (const ListedFile& f : *files) {
    EXPECT_EQ(f.Hash, HashKind::SHA256);
    // The index's sizes and digests describe the committed files exactly.
    auto df = os::File::Open(fixtureRoot + "/" + f.Path);
    ASSERT_TRUE(df.has_value());
    // UpToDate checks the file on disk against the size and digest from the index.
    EXPECT_TRUE(UpToDate(f, *df)) << f.Path;
  }
  ASSERT_OK(ParsePrimaryFiles(*md, fixtureRoot));
  PackageList pkgs = md->Packages();
  ASSERT_EQ(pkgs.size(), 5u);
  std::set<std::string> latest;
  // Two tool entries survive, one per architecture, so the newest version is chosen per name and
  // architecture.
  for (const PackagePtr& p : NewestVersions(pkgs)) latest.emplace(p->Path());
  EXPECT_EQ(latest, (std::set<std::string>{"Packages/hello-1.0-2.noarch.rpm", "Packages/tool-2.0-1.x86_64.rpm",
                                           "Packages/tool-2.0-1.i686.rpm"}));
  for (const PackagePtr& p : pkgs) {
    auto d = p->Hash();
    EXPECT_EQ(d.Kind, HashKind::SHA256);
    EXPECT_EQ(EncodeHex(d.Value), p->HashKey());
    EXPECT_GT(p->PackageSize(), 0);
  }
}

TEST(YumMetadata, PathsDigestsAndTypes) {
  auto md = MakeMetadata();
  // Checksum type names ignore case, and upper-case hex decodes: 64 'A' become 32 bytes of 0xaa.
  // Only type "primary" is flagged, not "primary_db". An href such as "./db" is kept as written.
  // An unknown type like sha224 gives None but still decodes its value.
  ASSERT_OK(parse(*md, R"(<repomd><revision>3</revision>
    <data type="primary"><location href="p.gz"/><size>10</size><checksum type="SHA256">)" +
                           std::string(64, 'A') + R"(</checksum></data>
    <data type="primary_db"><location href="./db"/><size>1</size><checksum type="sha224">00</checksum></data>
    <data type="other"><location href="o.gz"/><checksum type="sha">)" +
                           std::string(40, 'b') + R"(</checksum></data>
    <data type="x"><location href="x"/><checksum type="sha512"></checksum></data>
  </repomd>)"));
  auto files = md->Paths();
  ASSERT_TRUE(files.has_value()) << files.error().Message();
  ASSERT_EQ(files->size(), 4u);
  EXPECT_EQ((*files)[0], (ListedFile{"p.gz", 10, HashKind::SHA256, std::string(32, '\xaa'), true}));
  EXPECT_EQ((*files)[1], (ListedFile{"./db", 1, HashKind::None, std::string(1, '\0'), false}));
  EXPECT_EQ((*files)[2].Hash, HashKind::SHA1);
  EXPECT_EQ((*files)[3].HashValue, "");

  // The index's signature and key beside repomd.xml, listed without size or digest.
  auto extra = md->ExtraPaths();
  ASSERT_TRUE(extra.has_value());
  EXPECT_EQ(*extra, (std::vector<ListedFile>{ListedFile{"repodata/repomd.xml.asc", 0, HashKind::None, {}, false},
                                             ListedFile{"repodata/repomd.xml.key", 0, HashKind::None, {}, false}}));

  auto bad = MakeMetadata();
  // Hex is decoded by Paths, not by Parse. 63 hex digits parse fine and then fail in Paths.
  ASSERT_OK(parse(*bad, "<repomd><data type=\"primary\"><checksum type=\"sha256\">" + std::string(63, 'a') +
                            "</checksum></data></repomd>"));
  auto badFiles = bad->Paths();
  ASSERT_FALSE(badFiles.has_value());
  EXPECT_EQ(badFiles.error().Message(), "odd length hex string");
  auto nonHex = MakeMetadata();
  ASSERT_OK(parse(*nonHex, "<repomd><data><checksum type=\"md5\">zz</checksum></data></repomd>"));
  EXPECT_FALSE(nonHex->Paths().has_value());
}

TEST(YumMetadata, HashNames) {
  struct Case {
    const char* name;
    HashKind want;
  };
  // The yum names differ from verify's kinds: "sha" is accepted as SHA1, but sha224 maps to None
  // here.
  for (const auto& c : std::vector<Case>{{"md5", HashKind::MD5},
                                         {"sha", HashKind::SHA1},
                                         {"SHA1", HashKind::SHA1},
                                         {"sha256", HashKind::SHA256},
                                         {"Sha384", HashKind::SHA384},
                                         {"SHA512", HashKind::SHA512},
                                         {"sha224", HashKind::None},
                                         {"", HashKind::None},
                                         {"sha-256", HashKind::None}}) {
    EXPECT_EQ(HashKindOf(c.name), c.want) << c.name;
  }
}

TEST(YumMetadata, FailedParseKeepsPreviousState) {
  auto md = MakeMetadata();
  ASSERT_OK(parse(*md, "<repomd><revision>5</revision></repomd>"));
  // A non-numeric revision makes Parse fail, and md stays equal to a fresh metadata parsed with
  // revision 5.
  EXPECT_TRUE(parse(*md, "<repomd><revision>r42</revision></repomd>"));
  auto same = MakeMetadata();
  ASSERT_OK(parse(*same, "<repomd><revision>5</revision></repomd>"));
  EXPECT_TRUE(md->Equal(*same));

  ASSERT_OK(
      parsePrimary(*md, Gzip("<metadata><package><name>a</name><location href=\"a.rpm\"/></package></metadata>")));
  // Primary data must be gzip-compressed. The failure keeps the earlier package "a".
  Error err = parsePrimary(*md, "<metadata/>");  // not compressed
  EXPECT_NE(err.Message().find("gzip"), std::string::npos) << err.Message();
  ASSERT_EQ(md->Packages().size(), 1u);
  EXPECT_EQ(md->Packages()[0]->Name(), "a");
  // A later list replaces an earlier one.
  ASSERT_OK(parsePrimary(*md, Gzip("<metadata><package><name>b</name></package></metadata>")));
  ASSERT_EQ(md->Packages().size(), 1u);
  EXPECT_EQ(md->Packages()[0]->Name(), "b");
}

// A second Metadata implementation, used to show Equal is false across implementations.
class OtherMetadata final : public Metadata {
 public:
  bool Equal(const Metadata&) const override { return false; }
  Result<std::vector<ListedFile>> ExtraPaths() const override { return std::vector<ListedFile>{}; }
  std::string MetadataPath() const override { return {}; }
  PackageList Packages() const override { return {}; }
  Error Parse(io::Reader&) override { return {}; }
  Error ParsePrimary(const ListedFile&, io::Reader&) override { return {}; }
  Result<std::vector<ListedFile>> Paths() const override { return std::vector<ListedFile>{}; }
};

TEST(YumMetadata, EqualByRevision) {
  auto a = MakeMetadata();
  auto b = MakeMetadata();
  auto c = MakeMetadata();
  auto empty = MakeMetadata();
  // The revision is trimmed, and data entries play no part in Equal. Metadata with no revision
  // parsed never equals anything, itself included.
  ASSERT_OK(parse(*a, "<repomd><revision> 42 </revision></repomd>"));
  ASSERT_OK(parse(*b, "<repomd><revision>42</revision><data/></repomd>"));
  ASSERT_OK(parse(*c, "<repomd><revision>43</revision></repomd>"));
  EXPECT_TRUE(a->Equal(*b));
  EXPECT_TRUE(a->Equal(*a));
  EXPECT_FALSE(a->Equal(*c));
  EXPECT_FALSE(a->Equal(*empty));
  EXPECT_FALSE(empty->Equal(*a));
  EXPECT_FALSE(empty->Equal(*empty));
  EXPECT_FALSE(a->Equal(OtherMetadata{}));
}

TEST(YumPackage, FieldsPathsDigestsAndOrder) {
  auto md = MakeMetadata();
  // The lower-case ".ddf" package is dropped and ".DDF" is kept, so the suffix test is
  // case-sensitive. "./Packages//a.rpm" comes back as "Packages/a.rpm".
  ASSERT_OK(parsePrimary(*md, Gzip(R"(<metadata>
  <package><name>x</name><location href="Packages/x.ddf"/></package>
  <package><name>a</name><arch>x86_64</arch><version epoch="0" ver="1.0" rel="2"/>
    <checksum type="SHA256">ABcd</checksum><size package="10" installed="20"/>
    <location href="./Packages//a.rpm"/></package>
  <package><name>a</name><version>1.0-10</version><checksum type="sha224">abcd</checksum>
    <location href="a2.rpm"/></package>
  <package><name>a</name><version epoch="0" ver="1.0" rel="3"/><checksum type="sha256">abc</checksum>
    <location href="a3.rpm"/></package>
  <package><name>y</name><location href="Packages/x.DDF"/></package>
</metadata>)")));
  PackageList pkgs = md->Packages();
  ASSERT_EQ(pkgs.size(), 4u);  // the .ddf one is left out, the .DDF one is not
  const Package& a = *pkgs[0];
  EXPECT_EQ(a.Name(), "a");
  EXPECT_EQ(a.Path(), "Packages/a.rpm");
  // HashKey keeps the checksum text as written, while Hash holds the decoded bytes.
  EXPECT_EQ(a.HashKey(), "ABcd");
  EXPECT_EQ(a.Hash().Kind, HashKind::SHA256);
  EXPECT_EQ(a.Hash().Value, "\xab\xcd");
  EXPECT_EQ(a.PackageSize(), 10);
  EXPECT_EQ(a.InstalledSize(), 20);
  EXPECT_EQ(pkgs[1]->Hash().Kind, HashKind::None);  // unknown name
  EXPECT_EQ(pkgs[1]->HashKey(), "abcd");
  EXPECT_EQ(pkgs[2]->Hash().Kind, HashKind::None);  // odd-length hex
  EXPECT_TRUE(pkgs[2]->Hash().Value.empty());
  EXPECT_EQ(pkgs[3]->Path(), "Packages/x.DDF");
  // Epoch 0 1.0-2 < epoch 0 1.0-3; the text-split 1.0-10 has an empty
  // epoch, which ranks below 0 before versions are looked at.
  EXPECT_TRUE(pkgs[0]->Less(*pkgs[2]));
  EXPECT_FALSE(pkgs[2]->Less(*pkgs[0]));
  EXPECT_TRUE(pkgs[1]->Less(*pkgs[0]));
  // Of the three "a" builds, only 1.0-3 is newest.
  PackageList latest = NewestVersions({pkgs[0], pkgs[1], pkgs[2]});
  ASSERT_EQ(latest.size(), 1u);
  EXPECT_EQ(latest[0]->Path(), "a3.rpm");
}

}  // namespace
}  // namespace kavrel::repository::yum
