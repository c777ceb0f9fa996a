/*
 * Tests the repository helpers that do not depend on a repository format: hashing, hex coding,
 * constant-time comparison, the size-and-digest freshness check, reading a metadata index and its
 * package lists from under a root directory, and picking the newest versions per package name.
 * Small fakes implement the interfaces these helpers take. One is a file wrapper that counts
 * reads, one a metadata object that stores whatever it is given to parse, and one a package
 * ordered by an integer version.
 */
#include "repository/repository.hpp"

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir_test.hpp"
#include "test_support.hpp"

#include "base/file.hpp"

namespace kavrel::repository {
namespace {

namespace fs = std::filesystem;

using kavrel::testing::Put;

// Returns the raw digest bytes, not hex. EXPECT is used instead of ASSERT because gtest's ASSERT
// macros cannot be used in a function that returns a value.
std::string sha256(const std::string& data) {
  auto h = Hasher::Create(HashKind::SHA256);
  EXPECT_TRUE(h.has_value());
  EXPECT_OK(h->Write(data));
  return h->Sum().value();
}

TEST(Hasher, KnownDigestsAndKinds) {
  EXPECT_EQ(EncodeHex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  for (HashKind k :
       {HashKind::MD5, HashKind::SHA1, HashKind::SHA224, HashKind::SHA256, HashKind::SHA384, HashKind::SHA512}) {
    auto h = Hasher::Create(k);
    ASSERT_TRUE(h.has_value()) << HashKindName(k);
    // Summing a hasher with nothing written still yields a digest of the full length that HashSize
    // reports for that kind.
    EXPECT_EQ(h->Sum()->size(), HashSize(k)) << HashKindName(k);
  }
  EXPECT_FALSE(Hasher::Create(HashKind::None).has_value());
  // A hasher gives its sum once: the second Sum on the same object fails.
  auto spent = Hasher::Create(HashKind::MD5);
  ASSERT_TRUE(spent->Sum().has_value());
  EXPECT_FALSE(spent->Sum().has_value());
}

TEST(Hex, DecodeAndEncode) {
  // Upper and lower case digits both decode. The expected value is built with an explicit length
  // so its leading NUL byte is kept.
  EXPECT_EQ(DecodeHex("00fFAb").value(), std::string("\x00\xff\xab", 3));
  EXPECT_EQ(DecodeHex("").value(), "");
  EXPECT_EQ(EncodeHex(std::string("\x00\xff\xab", 3)), "00ffab");
  // Odd length and a non-hex character in either position of a pair are each rejected.
  for (const char* bad : {"abc", "0g", "g0", "zz", "0"}) EXPECT_FALSE(DecodeHex(bad).has_value()) << bad;
  EXPECT_EQ(DecodeHex("abc").error().Message(), "odd length hex string");
}

TEST(ConstantTimeEqual, Compares) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  // Strings of different length compare unequal rather than matching on a common prefix.
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
}

// A reader that counts what it was asked for, to show a file was not read.
class CountingFile final : public io::ReadSeeker {
 public:
  explicit CountingFile(os::File f) : f_(std::move(f)) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    ++reads;
    return f_.Read(buf);
  }
  Result<std::int64_t> Seek(std::int64_t off, io::Whence w) override { return f_.Seek(off, w); }
  // Counts only Read calls. Seek is forwarded uncounted, so a check that never reads content
  // leaves this at zero.
  int reads = 0;

 private:
  os::File f_;
};

using UpToDateTest = kavrel::testing::TempDirTest;

TEST_F(UpToDateTest, SizeAndDigest) {
  const std::string content = "0123456789abcdef";
  const std::string file = At("f");
  Put(file, content);
  std::string wrongLast = sha256(content);
  // Flipping the low bit of the last byte gives a digest that differs from the real one only at
  // its very end.
  wrongLast.back() = static_cast<char>(wrongLast.back() ^ 1);

  struct Case {
    const char* what;
    ListedFile rf;
    bool want;
    bool readsContent;
  };
  // Every wrong-size case, even one with the right digest, is decided without reading; the digest
  // is only compared when the size matches.
  const std::vector<Case> cases = {
      {"no digest, right size", {"f", 16, HashKind::None, {}, false}, true, false},
      {"no digest, one byte short", {"f", 15, HashKind::None, {}, false}, false, false},
      {"no digest, one byte long", {"f", 17, HashKind::None, {}, false}, false, false},
      {"right digest", {"f", 16, HashKind::SHA256, sha256(content), false}, true, true},
      {"last digest byte differs", {"f", 16, HashKind::SHA256, wrongLast, false}, false, true},
      {"right digest, wrong size", {"f", 17, HashKind::SHA256, sha256(content), false}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CountingFile df(os::File::Open(file).value());
    // Starting at offset 5 shows the check does not rely on the caller's position.
    ASSERT_TRUE(df.Seek(5, io::Whence::Start).has_value());
    EXPECT_EQ(UpToDate(c.rf, df), c.want);
    EXPECT_EQ(df.reads > 0, c.readsContent);
    // When the file is judged up to date it is left at offset 0, including the no-digest case that
    // never read it.
    if (c.want) {
      EXPECT_EQ(df.Seek(0, io::Whence::Current).value(), 0);
    }
  }
}

// Metadata whose index lists the files given; ParsePrimary records what it read.
class FakeMetadata final : public Metadata {
 public:
  explicit FakeMetadata(std::vector<ListedFile> files) : files_(std::move(files)) {}
  bool Equal(const Metadata&) const override { return false; }
  Result<std::vector<ListedFile>> ExtraPaths() const override { return std::vector<ListedFile>{}; }
  std::string MetadataPath() const override { return "meta/index"; }
  PackageList Packages() const override { return {}; }
  // Stores the whole stream as index, so a test can see exactly which file was opened.
  Error Parse(io::Reader& r) override {
    auto all = io::ReadAll(r);
    if (!all) return all.error();
    index = *all;
    return {};
  }
  // Keyed by the listed path, so the map shows which package lists were parsed and with what
  // content.
  Error ParsePrimary(const ListedFile& mf, io::Reader& r) override {
    auto all = io::ReadAll(r);
    if (!all) return all.error();
    parsed[mf.Path] = *all;
    return {};
  }
  Result<std::vector<ListedFile>> Paths() const override { return files_; }

  std::string index;
  std::map<std::string, std::string> parsed;

 private:
  std::vector<ListedFile> files_;
};

using ParseMetadataFileTest = kavrel::testing::TempDirTest;

TEST_F(ParseMetadataFileTest, ReadsIndexBelowRoot) {
  Put(At("meta/index"), "hello");
  FakeMetadata md({});
  // The index is looked up at MetadataPath below the given root.
  EXPECT_OK(ParseMetadataFile(md, dir.string()));
  EXPECT_EQ(md.index, "hello");

  FakeMetadata missing({});
  // A missing root surfaces as a not-exist error that also carries a PathError.
  Error err = ParseMetadataFile(missing, At("nowhere"));
  EXPECT_TRUE(IsNotExist(err));
  EXPECT_NE(err.as<PathError>(), nullptr);
}

using ParsePrimaryFilesTest = kavrel::testing::TempDirTest;

TEST_F(ParsePrimaryFilesTest, ReadsPackageListsInOrder) {
  Put(At("a.gz"), "A");
  Put(At("c.gz"), "C");
  FakeMetadata none({ListedFile{"other.gz", 1, HashKind::None, {}, false}});
  EXPECT_OK(ParsePrimaryFiles(none, dir.string()));  // other.gz is absent but not a package list
  EXPECT_TRUE(none.parsed.empty());

  // Only entries whose last field (Primary) is true are parsed, in listed order. a.gz is read and
  // skip.gz passed over. The missing b.gz stops the walk with an open error, so c.gz, though
  // present, is never reached.
  FakeMetadata md({ListedFile{"a.gz", 1, HashKind::None, {}, true}, ListedFile{"skip.gz", 1, HashKind::None, {}, false},
                   ListedFile{"b.gz", 1, HashKind::None, {}, true}, ListedFile{"c.gz", 1, HashKind::None, {}, true}});
  Error err = ParsePrimaryFiles(md, dir.string());
  EXPECT_TRUE(IsNotExist(err)) << err.Message();
  ASSERT_NE(err.as<PathError>(), nullptr);
  EXPECT_EQ(err.as<PathError>()->Op, "open");
  EXPECT_EQ(md.parsed, (std::map<std::string, std::string>{{"a.gz", "A"}}));
}

class FakePackage final : public Package {
 public:
  FakePackage(std::string name, int version, std::string id)
      : name_(std::move(name)), version_(version), id_(std::move(id)) {}
  Digest Hash() const override { return {}; }
  std::string_view HashKey() const override { return id_; }
  std::int64_t InstalledSize() const override { return 0; }
  // Casts the other side to FakePackage, so it may only be compared with other fakes.
  bool Less(const Package& other) const override { return version_ < dynamic_cast<const FakePackage&>(other).version_; }
  std::string_view Name() const override { return name_; }
  std::int64_t PackageSize() const override { return 0; }
  std::string_view Path() const override { return id_; }

 private:
  std::string name_;
  int version_;
  std::string id_;
};

// A multiset ignores result order but still counts duplicates.
std::multiset<std::string> ids(const PackageList& l) {
  std::multiset<std::string> out;
  for (const auto& p : l) out.emplace(p->HashKey());
  return out;
}

TEST(Latest, KeepsEveryTieOfTheNewestPerName) {
  EXPECT_TRUE(NewestVersions({}).empty());
  auto p = [](std::string name, int v, std::string id) { return std::make_shared<const FakePackage>(name, v, id); };
  EXPECT_EQ(ids(NewestVersions({p("a", 1, "a1"), p("a", 2, "a2")})), (std::multiset<std::string>{"a2"}));
  // Both packages at version 2 share the top version, so both are kept.
  EXPECT_EQ(ids(NewestVersions({p("a", 2, "a2-x86"), p("a", 1, "a1"), p("a", 2, "a2-i686")})),
            (std::multiset<std::string>{"a2-x86", "a2-i686"}));

  PackageList result =
      NewestVersions({p("a", 1, "a1"), p("b", 3, "b3"), p("a", 5, "a5"), p("b", 3, "b3'"), p("b", 1, "b1")});
  EXPECT_EQ(ids(result), (std::multiset<std::string>{"a5", "b3", "b3'"}));
  // Grouped by name: the two b packages stand together.
  ASSERT_EQ(result.size(), 3u);
  // Grouping means the two b entries are adjacent in one of the two possible layouts of three
  // results.
  EXPECT_TRUE(result[0]->Name() == result[1]->Name() || result[1]->Name() == result[2]->Name());
}

}  // namespace
}  // namespace kavrel::repository
