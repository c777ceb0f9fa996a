#include "documents/entitlements.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

#include <filesystem>

#include "temp_dir_test.hpp"

namespace kavrel::entitlements {
namespace {

Result<std::shared_ptr<Entitlements>> parse(std::string_view text) {
  io::SpanReader r(text);
  return ParseEntitlements(r);
}

using kavrel::testing::Put;
using kavrel::testing::Slurp;

TEST(ParseEntitlements, ReadsKnownKeysWhateverTheirCase) {
  struct Case {
    const char* doc;
    const char* code;
    std::vector<std::string> paths;
    bool listPresent;
  } cases[] = {
      {R"({"repoRestrictionCode":"R1","repoList":[{"repoPath":"a/b"},{"repoPath":"c"}]})", "R1", {"a/b", "c"}, true},
      {R"({"RepoRestrictionCode":"R2","RepoList":[{"REPOPATH":"x"}]})", "R2", {"x"}, true},
      {R"({"extra":{"deep":[1,2]},"repoList":[{"repoPath":"p","other":true}]})", "", {"p"}, true},
      {R"({"repoList":[]})", "", {}, true},
      {R"({"repoRestrictionCode":"R3"})", "R3", {}, false},
      {R"({"repoRestrictionCode":null,"repoList":null})", "", {}, false},
      {R"({"repoList":[null,{"repoPath":"q"}]})", "", {"", "q"}, true},
      {R"(null)", "", {}, false},
      {"{\"repoList\":[{\"repoPath\":\"first\"}]} trailing text is ignored", "", {"first"}, true},
  };
  for (const auto& c : cases) {
    auto e = parse(c.doc);
    ASSERT_TRUE(e.has_value()) << c.doc << ": " << e.error().Message();
    EXPECT_EQ((*e)->RestrictionCode, c.code) << c.doc;
    EXPECT_EQ((*e)->RepoList.has_value(), c.listPresent) << c.doc;
    std::vector<std::string> got;
    for (const auto& r : (*e)->RepoList.value_or(std::vector<Repo>{})) got.push_back(r.RepoPath);
    EXPECT_EQ(got, c.paths) << c.doc;
  }
}

TEST(ParseEntitlements, RejectsEmptyInvalidAndMistypedDocuments) {
  auto empty = parse(" \n");
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(IsEndOfInput(empty.error())) << empty.error().Message();

  const char* bad[] = {
      "{",
      "not json",
      R"({"repoList":"a/b"})",
      R"({"repoList":[{"repoPath":7}]})",
      R"({"repoList":["a/b"]})",
      R"({"repoRestrictionCode":["x"]})",
      R"([{"repoPath":"a"}])",
  };
  for (const char* doc : bad) {
    auto e = parse(doc);
    ASSERT_FALSE(e.has_value()) << doc;
    EXPECT_TRUE(e.error().Message().starts_with("error parsing entitlements: ")) << e.error().Message();
  }
}

TEST(Marshal, CompactKnownKeysEscapesAndLineFeed) {
  Entitlements e;
  e.RestrictionCode = "R<1>";
  e.RepoList = std::vector<Repo>{{"a/b&c"}, {"quote\"back\\slash\ttab"}};
  EXPECT_EQ(Marshal(e),
            "{\"repoRestrictionCode\":\"R\\u003c1\\u003e\",\"repoList\":[{\"repoPath\":\"a/b\\u0026c\"},"
            "{\"repoPath\":\"quote\\\"back\\\\slash\\ttab\"}]}\n");

  Entitlements absent;
  EXPECT_EQ(Marshal(absent), "{\"repoRestrictionCode\":\"\",\"repoList\":null}\n");
  Entitlements none;
  none.RepoList.emplace();
  EXPECT_EQ(Marshal(none), "{\"repoRestrictionCode\":\"\",\"repoList\":[]}\n");

  Entitlements odd;
  odd.RestrictionCode = std::string("\x01 \xe2\x80\xa8 \xc3\xa9", 8);
  EXPECT_EQ(Marshal(odd), "{\"repoRestrictionCode\":\"\\u0001 \\u2028 \xc3\xa9\",\"repoList\":null}\n");
}

TEST(Marshal, RoundTripsThroughTheParser) {
  auto e = parse(R"({"repoRestrictionCode":"R & D","repoList":[{"repoPath":"<x>"}],"more":1})");
  ASSERT_TRUE(e.has_value());
  std::string text = Marshal(**e);
  auto again = parse(text);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->RestrictionCode, "R & D");
  EXPECT_EQ((*again)->RepoList->at(0).RepoPath, "<x>");
  EXPECT_EQ(Marshal(**again), text);
}

using WriteEntitlementsFile = kavrel::testing::TempDirTest;

TEST_F(WriteEntitlementsFile, CreatesTheFolderAndReplacesTheFile) {
  auto file = dir / "new" / "mirror" / "entitlements.json";
  Entitlements e;
  e.RestrictionCode = "R";
  e.RepoList = std::vector<Repo>{{"a"}};
  ASSERT_OK(e.WriteEntitlementsFile(file.string()));
  EXPECT_EQ(Slurp(file), "{\"repoRestrictionCode\":\"R\",\"repoList\":[{\"repoPath\":\"a\"}]}\n");

  e.RepoList.reset();
  ASSERT_OK(e.WriteEntitlementsFile(file.string()));
  EXPECT_EQ(Slurp(file), "{\"repoRestrictionCode\":\"R\",\"repoList\":null}\n");
  // Nothing but the file itself is left in the folder.
  int entries = 0;
  for ([[maybe_unused]] const auto& de : std::filesystem::directory_iterator(file.parent_path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(WriteEntitlementsFile, FailsWhenTheFolderCannotBeMade) {
  Put(dir / "plain", "a file, not a folder");
  Entitlements e;
  Error err = e.WriteEntitlementsFile((dir / "plain" / "entitlements.json").string());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("plain"), std::string::npos) << err.Message();
}

TEST(GetRepositoryList, OneRecordPerEntryInDocumentOrder) {
  Entitlements e;
  e.RepoList = std::vector<Repo>{{"z/shipped-s/o-1-x64_redhat_linux_7-apt"}, {"not-a-grammar-path"}};
  auto list = e.GetRepositoryList();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->Path, "z/shipped-s/o-1-x64_redhat_linux_7-apt");
  EXPECT_EQ(list[0]->Type, "apt");
  EXPECT_EQ(list[0]->PlatformID, "x64-redhat-linux-7");
  EXPECT_EQ(list[1]->Type, "yum");
  EXPECT_EQ(list[1]->PlatformID, "");
  EXPECT_TRUE(Entitlements{}.GetRepositoryList().empty());
}

}  // namespace
}  // namespace kavrel::entitlements
