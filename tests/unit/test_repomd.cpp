/*
 * Tests the readers for a yum repository's repomd.xml index and its gzip-compressed primary
 * package list, on a fixture repository in the source tree and on XML built in each test. The
 * repoMD and primary helpers wrap a string in a SpanReader and call ParseRepoMD or ParsePrimary,
 * so most cases are plain strings of XML or gzip bytes. The checks cover matching by local name,
 * integer parsing, error messages, reading across chunk and gzip member boundaries, bounds on
 * inflated input, dropping of skipped elements, splitting of version text, and NewestRecords'
 * choice of the newest records.
 */
#include "repomd/repomd.hpp"

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test_data.hpp"
#include "test_io.hpp"

#include <zlib.h>
#include "test_support.hpp"

namespace kavrel::repomd {
namespace {

namespace fs = std::filesystem;

// KAVREL_SOURCE_DIR is a compile-time macro, so the fixture is read from the source tree wherever
// the test binary runs.
const std::string fixture = std::string(KAVREL_SOURCE_DIR) + "/tests/unit/fixtures/yum/repodata";

// Finds the primary list by its suffix, since the rest of its name is not fixed here; if no file
// matches, an empty path comes back.
std::string primaryFixture() {
  for (const auto& e : fs::directory_iterator(fixture)) {
    if (e.path().filename().string().ends_with("-primary.xml.gz")) return e.path().string();
  }
  return {};
}

using kavrel::testing::Gzip;
using kavrel::testing::TrickleReader;

Result<RepoMD> repoMD(const std::string& xml) {
  io::SpanReader r(xml);
  return ParseRepoMD(r);
}

Result<Primary> primary(const std::string& bytes) {
  io::SpanReader r(bytes);
  return ParsePrimary(r);
}

TEST(ParseRepoMD, RealIndex) {
  auto md = ParseRepoMDFile(fixture + "/repomd.xml");
  ASSERT_TRUE(md.has_value()) << md.error().Message();
  EXPECT_EQ(md->Revision, 1700000000);
  ASSERT_EQ(md->Data.size(), 3u);
  EXPECT_EQ(md->Data[0].Type, "primary");
  EXPECT_EQ(md->Data[1].Type, "filelists");
  EXPECT_EQ(md->Data[2].Type, "other");
  const Data& p = md->TypeMap.at("primary");
  EXPECT_TRUE(p.Location.Path.starts_with("repodata/"));
  EXPECT_TRUE(p.Location.Path.ends_with("-primary.xml.gz"));
  // The index records the compressed file's size, so it must equal the file on disk, while the
  // open size of the inflated content must be larger.
  EXPECT_EQ(p.Size, static_cast<std::int64_t>(fs::file_size(primaryFixture())));
  EXPECT_EQ(p.CheckSum.Type, "sha256");
  EXPECT_EQ(p.CheckSum.Value.size(), 64u);
  EXPECT_GT(p.OpenSize, p.Size);
  EXPECT_EQ(p.Timestamp, 1700000000);
}

TEST(ParseRepoMD, FieldsByLocalNameAndIntegers) {
  const std::string xml = R"(<?xml version="1.0"?>
<r:repomd xmlns:r="urn:x" xmlns:q="urn:q">
  <r:revision> 42
  </r:revision>
  <r:data q:type="primary"><r:location r:href="a.gz"/><size></size><checksum type="SHA256">AB</checksum>
    <nested><data type="inner"/></nested></r:data>
  <data type="primary"><location href="b.gz"/><size>+7</size></data>
  <unknown><revision>99</revision></unknown>
</r:repomd>)";
  // Elements and attributes match by local name whatever their prefix. Space around an integer is
  // trimmed, an empty size reads as 0, a leading + is accepted, and the checksum type keeps its
  // case as written.
  auto md = repoMD(xml);
  ASSERT_TRUE(md.has_value()) << md.error().Message();
  EXPECT_EQ(md->Revision, 42);
  // Only data elements directly under the root are listed: the data nested inside another data and
  // the revision inside unknown are ignored, so Revision stays 42.
  ASSERT_EQ(md->Data.size(), 2u);
  EXPECT_EQ(md->Data[0].Location.Path, "a.gz");
  EXPECT_EQ(md->Data[0].Size, 0);
  EXPECT_EQ(md->Data[0].CheckSum.Type, "SHA256");
  EXPECT_EQ(md->Data[0].CheckSum.Value, "AB");
  EXPECT_EQ(md->TypeMap.size(), 1u);
  EXPECT_EQ(md->TypeMap.at("primary").Location.Path, "b.gz");  // the last of one type
  EXPECT_EQ(md->TypeMap.at("primary").Size, 7);

  // An empty revision element reads as 0, as the empty size above does.
  auto empty = repoMD("<repomd><revision/></repomd>");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->Revision, 0);
}

TEST(ParseRepoMD, BadInputFails) {
  struct Case {
    const char* what;
    std::string xml;
    std::string wantInMessage;
  };
  // Each case must fail with a message containing wantInMessage; the XML parser's own wording
  // passes through, as in mismatched tag or undefined entity. 9223372036854775808 is one past the
  // largest std::int64_t, so it is rejected as out of range.
  const std::vector<Case> cases = {
      {"revision text", "<repomd><revision>r42</revision></repomd>", "invalid integer \"r42\""},
      {"size out of range", "<repomd><data><size>9223372036854775808</size></data></repomd>", "out of range"},
      {"size with inner blank", "<repomd><data><size>1 2</size></data></repomd>", "invalid integer"},
      {"unused integer still checked", "<repomd><data><open-size>x</open-size></data></repomd>", "invalid integer"},
      {"double sign", "<repomd><revision>+-1</revision></repomd>", "invalid integer"},
      {"unclosed element", "<repomd><revision>1</revision>", "XML syntax error"},
      {"mismatched tag", "<repomd><data></repomd>", "mismatched tag"},
      {"empty document", "", "no element found"},
      {"junk after root", "<repomd/><x/>", "junk after document element"},
      {"undefined entity", "<repomd><revision>&foo;</revision></repomd>", "undefined entity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto md = repoMD(c.xml);
    ASSERT_FALSE(md.has_value());
    EXPECT_NE(md.error().Message().find(c.wantInMessage), std::string::npos) << md.error().Message();
  }
  // A missing file gives an error that IsNotExist recognises rather than a parse error.
  EXPECT_TRUE(IsNotExist(ParseRepoMDFile(fixture + "/missing.xml").error()));
}

TEST(ParsePrimary, RealPackageList) {
  auto p = ParsePrimaryFile(primaryFixture());
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(p->PackageCount, 5);
  ASSERT_EQ(p->Packages.size(), 5u);
  std::set<std::string> seen;
  for (const Package& pkg : p->Packages) {
    EXPECT_EQ(pkg.Type, "rpm");
    EXPECT_EQ(pkg.CheckSum.Type, "sha256");
    EXPECT_EQ(pkg.CheckSum.Value.size(), 64u);
    EXPECT_GT(pkg.Size.Package, 0);
    EXPECT_TRUE(pkg.Location.Path.starts_with("Packages/"));
    // Each record is keyed as name-epoch:version-release.arch, so the set checks that all five
    // records are distinct and read in full.
    seen.insert(std::string(pkg.Name) + "-" + std::string(pkg.Version.Epoch) + ":" + std::string(pkg.Version.Version) +
                "-" + std::string(pkg.Version.Release) + "." + std::string(pkg.Arch));
  }
  EXPECT_EQ(seen, (std::set<std::string>{"hello-0:1.0-1.noarch", "hello-0:1.0-2.noarch", "tool-1:2.0-1.x86_64",
                                         "tool-1:2.0-1.i686", "tool-0:3.0-1.x86_64"}));

  // Latest: hello 1.0-2 only; tool epoch 1 beats 3.0 with epoch 0, both arches.
  std::set<std::string> latest;
  for (const Package& pkg : NewestRecords(*p)) latest.insert(std::string(pkg.Location.Path));
  EXPECT_EQ(latest, (std::set<std::string>{"Packages/hello-1.0-2.noarch.rpm", "Packages/tool-2.0-1.x86_64.rpm",
                                           "Packages/tool-2.0-1.i686.rpm"}));
}

TEST(ParsePrimary, StreamsAcrossChunkBoundaries) {
  // 2000 records of over 300 bytes each make more than 600 KB of XML, large enough that records
  // cross the chunk boundaries the test is named for.
  std::string xml = "<metadata packages=\"2000\">";
  for (int i = 0; i < 2000; ++i) {
    xml += "<package type=\"rpm\"><name>p" + std::to_string(i) +
           "</name><arch>x86_64</arch><version epoch=\"0\" ver=\"1\" rel=\"1\"/>"
           "<checksum type=\"sha256\">00</checksum><summary>" +
           std::string(300, 's') +
           "</summary><size package=\"1\" installed=\"2\"/><location href=\"x.rpm\"/></package>";
  }
  xml += "</metadata>";
  // Concatenated gzip members are read in turn; an empty second member adds nothing and must not
  // cause an error.
  const std::string gz = Gzip(xml) + Gzip("");  // a second, empty member follows
  auto whole = primary(gz);
  ASSERT_TRUE(whole.has_value()) << whole.error().Message();
  EXPECT_EQ(whole->Packages.size(), 2000u);
  EXPECT_EQ(whole->Packages[1999].Name, "p1999");
  // Only the first 5000 characters are compressed, into a complete gzip stream, so the failure
  // must come from the unfinished document.
  TrickleReader trickle(Gzip(xml.substr(0, 5000)) + "");
  EXPECT_FALSE(ParsePrimary(trickle).has_value());  // the document is cut short
  TrickleReader full(gz);
  auto slow = ParsePrimary(full);
  ASSERT_TRUE(slow.has_value()) << slow.error().Message();
  EXPECT_EQ(slow->Packages.size(), 2000u);
}

TEST(ParsePrimary, BadInputFails) {
  const std::string good = Gzip("<metadata><package><name>a</name></package></metadata>");
  struct Case {
    const char* what;
    std::string bytes;
    std::string wantInMessage;
  };
  // The input must be gzip: plain XML and other compressors' headers fail in the gzip layer. The
  // last 8 bytes of a gzip member hold its CRC-32 and length, so zeroing them fails the check, and
  // cutting 6 bytes ends the stream early. Garbage after a complete member fails, unlike the empty
  // second member accepted above.
  const std::vector<Case> cases = {
      {"plain XML", "<metadata/>", "gzip: incorrect header check"},
      {"bzip2 magic", "BZh91AY&SY", "gzip:"},
      {"zstd magic", std::string("\x28\xb5\x2f\xfd\x00\x00", 6), "gzip:"},
      {"empty file", "", "unexpected EOF"},
      {"truncated gzip", good.substr(0, good.size() - 6), "unexpected EOF"},
      {"corrupt deflate data", good.substr(0, 10) + std::string(good.size() - 10, '\xff'), "gzip:"},
      {"trailing garbage member", good + "garbage!", "gzip:"},
      {"bad crc", good.substr(0, good.size() - 8) + std::string(8, '\0'), "gzip:"},
      {"malformed XML", Gzip("<metadata><package></metadata>"), "XML syntax error"},
      {"size attribute text", Gzip("<metadata><package><size package=\"big\"/></package></metadata>"),
       "invalid integer"},
      {"installed out of range",
       Gzip("<metadata><package><size installed=\"99999999999999999999\"/></package></metadata>"), "out of range"},
      {"package count text", Gzip("<metadata packages=\"many\"/>"), "invalid integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = primary(c.bytes);
    ASSERT_FALSE(p.has_value());
    EXPECT_NE(p.error().Message().find(c.wantInMessage), std::string::npos) << p.error().Message();
  }
  // Half of a valid stream ends early, and IsEndOfInput must recognise the error by its kind, not
  // only by its wording.
  EXPECT_TRUE(IsEndOfInput(primary(good.substr(0, good.size() / 2)).error()));
}

TEST(ParsePrimary, SkippedElementsDoNotAccumulate) {
  // A large unknown subtree and a huge summary are read past, never kept:
  // the arena only holds the kept texts.
  std::string xml = "<metadata><package><name>n</name><summary>" + std::string(1 << 20, 'x') + "</summary><format>";
  for (int i = 0; i < 1000; ++i) xml += "<rpm:entry name=\"e\"/>";
  xml += "</format></package></metadata>";
  auto p = primary(Gzip(xml));
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  ASSERT_EQ(p->Packages.size(), 1u);
  EXPECT_EQ(p->Packages[0].Name, "n");
}

// What the reader makes of a package list: every record's fields, or the
// error message.
std::string outcome(const std::string& bytes) {
  auto p = primary(bytes);
  if (!p) return "error: " + p.error().Message();
  std::string out;
  for (const Package& k : p->Packages) {
    // Fields are joined with | and records end with ;, so two parses compare equal only if every
    // record and field matches in order.
    out += fmt::format("{}|{}|{}:{}-{}|{}:{}|{}/{}|{};", k.Name, k.Arch, k.Version.Epoch, k.Version.Version,
                       k.Version.Release, k.CheckSum.Type, k.CheckSum.Value, k.Size.Package, k.Size.Installed,
                       k.Location.Path);
  }
  return out;
}

// Gives the package count or the error message from reading through a TrickleReader, so two ways
// of feeding the same bytes can be compared.
std::string trickled(const std::string& bytes) {
  TrickleReader r(bytes);
  auto p = ParsePrimary(r);
  return p ? std::to_string(p->Packages.size()) + " packages" : "error: " + p.error().Message();
}

TEST(ParsePrimary, DroppingSkippedElementsChangesNothing) {
  // The elements the reader skips are dropped before the XML parser sees
  // them; a document type declaration turns that off, so each document is
  // read both ways (and one byte at a time) and must come out the same:
  // markup-like text in comments, CDATA, attribute values and processing
  // instructions, nesting, prefixes and line numbers of later errors.
  const std::string pkg =
      "<package type=\"rpm\"><name>a</name><arch>noarch</arch><version epoch=\"0\" ver=\"1\" rel=\"2\"/>"
      "<checksum type=\"sha256\">ab</checksum><size package=\"10\" installed=\"20\"/><location href=\"a.rpm\"/>";
  const std::string longName(300, 'x');
  struct Case {
    const char* what;
    std::string xml;
    bool fails;
  };
  // Each case places markup where only a full reading of the XML tells it apart: end tags inside
  // comments, CDATA and processing instructions, > and /> inside quoted values, a skipped element
  // nested in one of the same name, prefixed names, and newlines inside tags. The last four cases
  // fail after skipped text, so the two runs must report the same error, line number included.
  const std::vector<Case> cases = {
      {"comment holding end tags",
       "<metadata>" + pkg +
           "<format><!-- </format></package><package><name>evil</name> --></format></package>"
           "<package><name>b</name></package></metadata>",
       false},
      {"CDATA holding end tags",
       "<metadata>" + pkg +
           "<description><![CDATA[</description><name>evil</name>]]]></description></package></metadata>",
       false},
      {"attribute values holding > and />",
       "<metadata>" + pkg +
           "<time note=\"a > b /> c\"/><format><rpm:entry name='x\">/y' x=\"'\"/>"
           "</format></package></metadata>",
       false},
      {"nested skipped elements of one name",
       "<metadata>" + pkg +
           "<format><format><name>evil</name></format><name>evil2</name></format>"
           "<format/></package></metadata>",
       false},
      {"processing instruction holding an end tag",
       "<metadata>" + pkg + "<format><?pi </format> ?></format></package></metadata>", false},
      {"prefixed names",
       "<c:metadata xmlns:c=\"u\"><c:package><c:name>p</c:name><rpm:format><c:name>evil</c:name>"
       "</rpm:format><c:location href=\"p.rpm\"/></c:package></c:metadata>",
       false},
      {"white space inside tags",
       "<metadata >\n<package\n><name >n</name\n><time\n file=\"1\"\n/><url\n>u</url ></package\n></metadata >", false},
      {"a long skipped name",
       "<metadata>" + pkg + "<" + longName + " a=\"1\">t</" + longName + "></package></metadata>", false},
      {"an error after dropped lines",
       "<metadata>" + pkg +
           "<format>\n\n<e\n/>\r\n\r</format>\n</package>\n<package>"
           "<size package=\"x\"/></package></metadata>",
       true},
      {"a syntax error after dropped lines",
       "<metadata>" + pkg +
           "<description>\n1\n2\r3</description>\n</package>\n"
           "<package><name>a</nam></package></metadata>",
       true},
      {"a mismatched kept end tag", "<metadata>" + pkg + "<format/></packag></metadata>", true},
      {"a tag without a name", "<metadata>" + pkg + "< format/></package></metadata>", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string filtered = outcome(Gzip(c.xml));
    const std::string unfiltered = outcome(Gzip("<!DOCTYPE metadata>" + c.xml));
    EXPECT_EQ(filtered, unfiltered);
    // The fails flag pins which cases fail, so equal outcomes cannot come from both runs failing
    // for some unrelated reason.
    EXPECT_EQ(filtered.starts_with("error: "), c.fails) << filtered;
    EXPECT_EQ(trickled(Gzip(c.xml)), trickled(Gzip("<!DOCTYPE metadata>" + c.xml)));
  }
}

TEST(ParsePrimary, InflatedBombsFailWithinBounds) {
  // Few compressed bytes that inflate past each bound: the reader stops at
  // the bound instead of growing with the input.
  std::string many = "<metadata>";
  // Exactly MaxPackages empty records must parse, so the bound is inclusive and the first case
  // below, one record more, must fail.
  for (std::size_t i = 0; i < MaxPackages; ++i) many += "<package/>";
  auto atLimit = primary(Gzip(many + "</metadata>"));
  ASSERT_TRUE(atLimit.has_value()) << atLimit.error().Message();
  EXPECT_EQ(atLimit->Packages.size(), MaxPackages);

  struct Case {
    const char* what;
    std::string xml;
    std::string wantInMessage;
  };
  // The messages quote each bound. A kept name one byte over MaxTextLength fails. The last two
  // cases put MaxTokenLength plus 1 MiB inside one comment or one attribute value, so no element
  // or text ends within the bound.
  const std::vector<Case> cases = {
      {"one record too many", many + "<package/></metadata>", "more than 1048576 packages"},
      {"a kept text too long",
       "<metadata><package><name>" + std::string(MaxTextLength + 1, 'n') + "</name></package></metadata>",
       "text longer than 65536 bytes"},
      {"a token expat would hold whole",
       "<metadata><!--" + std::string(MaxTokenLength + (1 << 20), 'c') + "--></metadata>",
       "no element or text within 16777216 bytes"},
      {"an attribute expat would hold whole",
       "<metadata><package><location href=\"" + std::string(MaxTokenLength + (1 << 20), 'h') +
           "\"/></package></metadata>",
       "no element or text within"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = primary(Gzip(c.xml));
    ASSERT_FALSE(p.has_value());
    EXPECT_NE(p.error().Message().find(c.wantInMessage), std::string::npos) << p.error().Message();
  }
}

TEST(NEVRA, SplitsVersionText) {
  auto p = primary(Gzip(R"(<metadata>
  <package><name>a</name><arch>noarch</arch><version>2.0-1</version></package>
  <package><name>b</name><arch>noarch</arch><version rel="7">1.2</version></package>
  <package><name>c</name><arch>noarch</arch><version>1-2-3</version></package>
  <package><name>d</name><arch>noarch</arch><version ver="5" rel="6">9-9</version></package>
</metadata>)"));
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  struct Want {
    std::string version, release;
  };
  // Version text is split where no attribute gives the part: 2.0-1 becomes 2.0 and 1, text 1.2
  // with rel 7 gives 1.2 and 7, 1-2-3 gives 1 and 2, and the ver and rel attributes win over the
  // text 9-9.
  const std::vector<Want> want = {{"2.0", "1"}, {"1.2", "7"}, {"1", "2"}, {"5", "6"}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    // SplitVersionText changes the record it is called on, so each case works on a copy, and the
    // record in p must keep its empty version.
    Package copy = p->Packages[i];
    copy.SplitVersionText();
    rpmutils::NEVRA n = copy.NEVRA();
    EXPECT_EQ(n.Version, want[i].version) << i;
    EXPECT_EQ(n.Release, want[i].release) << i;
    EXPECT_EQ(copy.Version.Version, want[i].version) << i;
  }
  EXPECT_EQ(p->Packages[0].Version.Version, "");  // the document's own records stay as read
  // NewestRecords hands back records whose version text is already split, as the 2.0 and 1 of a
  // show.
  auto latest = NewestRecords(*p);
  auto a = std::find_if(latest.begin(), latest.end(), [](const Package& x) { return x.Name == "a"; });
  ASSERT_NE(a, latest.end());
  EXPECT_EQ(a->Version.Version, "2.0");
  EXPECT_EQ(a->Version.Release, "1");
}

TEST(Latest, NewestPerNameWithTies) {
  // Builds a package whose location is name-ver-rel.arch, without the epoch, so each result names
  // the record it came from.
  auto pkg = [](std::string name, std::string epoch, std::string ver, std::string rel, std::string arch) {
    return "<package><name>" + name + "</name><arch>" + arch + "</arch><version epoch=\"" + epoch + "\" ver=\"" + ver +
           "\" rel=\"" + rel + "\"/><location href=\"" + name + "-" + ver + "-" + rel + "." + arch + "\"/></package>";
  };
  auto p = primary(Gzip("<metadata>" + pkg("bash", "0", "4.2.46", "34", "x86_64") +
                        pkg("bash", "0", "4.2.46", "35", "x86_64") + pkg("glibc", "0", "2.17", "1", "i686") +
                        pkg("glibc", "0", "2.17", "1", "x86_64") + pkg("glibc", "0", "2.17", "0", "x86_64") +
                        pkg("glibc", "0", "2.17", "1", "x86_64") + pkg("zsh", "1", "1.0", "1", "x86_64") +
                        pkg("zsh", "0", "5.0", "1", "x86_64") + "</metadata>"));
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  std::multiset<std::string> got;
  for (const Package& x : NewestRecords(*p)) got.insert(std::string(x.Location.Path));
  // Release 35 of bash beats 34. glibc keeps one record per arch, and its release 0 record loses.
  // zsh at epoch 1 outranks version 5.0 at epoch 0. As a multiset, got would hold a repeated path
  // twice, so the single glibc-2.17-1.x86_64 entry shows that the two identical records yield one
  // result.
  EXPECT_EQ(got, (std::multiset<std::string>{"bash-4.2.46-35.x86_64", "glibc-2.17-1.i686", "glibc-2.17-1.x86_64",
                                             "zsh-1.0-1.x86_64"}));
  // A Primary with no packages gives no records.
  EXPECT_TRUE(NewestRecords(Primary{}).empty());
}

}  // namespace
}  // namespace kavrel::repomd
