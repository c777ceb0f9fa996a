/*
 * Unit tests for the local repository scan, the repository filter, its error messages, and the run
 * record's summary lines and JSON report. The LocalList fixture builds folder trees under its
 * temporary dir, where repodata/repomd.xml marks a yum repository and dists/stable/Release marks
 * an apt one. It then points a Config's Output at the tree and checks the relative paths
 * GetLocalRepositoryList returns. Filter passes a fixed list of parsed paths to filterRepoList
 * under each type and platform pair. twoRepoRun supplies one successful and one failed repository
 * for the summary lines and the report file.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.hpp"

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "base/error.hpp"
#include "drivers/local_list.hpp"
#include "drivers/run_record.hpp"
#include "logsetup/logsetup.hpp"
#include "mirror/config.hpp"
#include "mirror/errors.hpp"
#include "temp_dir_test.hpp"

namespace kavrel::mirror {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class LocalList : public testing::TempDirTest {
 protected:
  // Logging is reset before the base teardown so a console writer installed by one test does not
  // carry over into the next.
  void TearDown() override {
    logsetup::ResetForTesting();
    TempDirTest::TearDown();
  }

  void touch(const std::string& rel) { testing::Put(dir / rel, "x"); }
  void yum(const std::string& rel) { touch(rel + "/repodata/repomd.xml"); }
  void apt(const std::string& rel) { touch(rel + "/dists/stable/Release"); }

  // An empty output stands for the fixture's temporary dir. The platform string becomes the
  // filter, so "" means no platform filter.
  Config mirrorOf(std::string platform = "", std::string output = "") {
    Config cfg;
    cfg.Output = output.empty() ? dir.string() : output;
    cfg.PlatformFilter = repositorypath::MakeFilter(std::move(platform));
    return cfg;
  }

  // Reduces a result to its Path strings so whole lists, order included, can be compared with
  // ElementsAre or ==.
  static std::vector<std::string> paths(const repositorypath::PathList& s) {
    std::vector<std::string> out;
    for (const auto& r : s) out.push_back(r->Path);
    return out;
  }
};

// Paths come back in byte order, so uppercase "A/B/C" sorts before "a/...". The notes folder has
// no marker file and is left out. The apt entry shows the platform segment x64_ubuntu_linux_22
// turned into the ID x64-ubuntu-linux-22.
TEST_F(LocalList, FindsRepositoriesInPathOrder) {
  yum("b/shipped-S/O-V-x64_redhat_linux_6-yum");
  apt("a/release-S/O-V-x64_ubuntu_linux_22-apt");
  yum("A/B/C");
  touch("notes/readme.txt");
  auto list = GetLocalRepositoryList(mirrorOf(), "");
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_THAT(paths(*list), ElementsAre("A/B/C", "a/release-S/O-V-x64_ubuntu_linux_22-apt",
                                        "b/shipped-S/O-V-x64_redhat_linux_6-yum"));
  EXPECT_EQ((*list)[1]->Type, "apt");
  EXPECT_EQ((*list)[1]->PlatformID, "x64-ubuntu-linux-22");
}

// A marker at the root itself is reported as ".". A folder holding both markers is listed once per
// layout, while DetectRepositoryType on it answers yum.
TEST_F(LocalList, TopLevelRepositoryIsDotAndBothLayoutsListTwice) {
  touch("repodata/repomd.xml");
  yum("both");
  apt("both");
  auto list = GetLocalRepositoryList(mirrorOf(), "");
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_THAT(paths(*list), ElementsAre(".", "both", "both"));
  EXPECT_EQ(DetectRepositoryType((dir / "both").string()), "yum");
}

// Relative paths must not depend on how the root is spelled: a trailing slash, or a symlink to the
// same folder, gives the same "x/y".
TEST_F(LocalList, RootGivenWithTrailingSlashOrAsLink) {
  yum("x/y");
  auto list = GetLocalRepositoryList(mirrorOf("", dir.string() + "/"), "");
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_THAT(paths(*list), ElementsAre("x/y"));

  fs::path link = dir.string() + "-link";
  fs::create_directory_symlink(dir, link);
  auto viaLink = GetLocalRepositoryList(mirrorOf("", link.string()), "");
  // The link sits beside the temporary dir rather than inside it, so the test removes it here
  // instead of leaving it to the fixture.
  fs::remove(link);
  ASSERT_TRUE(viaLink) << viaLink.error().Message();
  EXPECT_THAT(paths(*viaLink), ElementsAre("x/y"));
}

// half has repodata but no repomd.xml, and other has a Release under dists/unstable rather than
// dists/stable, so both are reported as incomplete. zlink points into real, and the single
// expected "real/repo" shows the walk does not follow the link into a second copy.
TEST_F(LocalList, SkipsIncompleteRepositoriesAndLinks) {
  fs::create_directories(dir / "half/repodata");
  touch("other/dists/unstable/Release");
  fs::create_directories(dir / "real");
  yum("real/repo");
  fs::create_directory_symlink(dir / "real", dir / "zlink");
  auto console = std::make_shared<io::StringWriter>();
  // Routes log output into the string writer so the skip warnings below can be searched.
  logsetup::SetupLogging(console, nullptr, true, true);

  auto list = GetLocalRepositoryList(mirrorOf(), "");
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_THAT(paths(*list), ElementsAre("real/repo"));
  EXPECT_THAT(console->out, HasSubstr("skipping incomplete repository: " + (dir / "half/repodata").string()));
  EXPECT_THAT(console->out, HasSubstr("skipping incomplete repository: " + (dir / "other/dists").string()));
}

// An empty root and a missing root fail differently. The empty one gives the filter's
// NoRepositoriesError; the missing one gives a not-exist error that names the path.
TEST_F(LocalList, EmptyAndMissingFolders) {
  auto empty = GetLocalRepositoryList(mirrorOf(), "");
  ASSERT_FALSE(empty);
  ASSERT_TRUE(empty.error().as<NoRepositoriesError>());
  EXPECT_EQ(empty.error().Message(), "No repositories match current filter");

  std::string missing = (dir / "absent").string();
  auto gone = GetLocalRepositoryList(mirrorOf("", missing), "");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNotExist(gone.error()));
  EXPECT_FALSE(gone.error().as<NoRepositoriesError>());
  EXPECT_THAT(gone.error().Message(), HasSubstr(missing));
}

// A folder that cannot be read makes the whole listing fail with an error naming that folder; it
// is not skipped.
TEST_F(LocalList, UnreadableFolderEndsTheWalk) {
#ifdef _WIN32
  GTEST_SKIP() << "folder permissions differ";
#else
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
#endif
  yum("a");
  fs::create_directories(dir / "b");
  fs::permissions(dir / "b", fs::perms::none);
  auto list = GetLocalRepositoryList(mirrorOf(), "");
  // Permissions are restored before the asserts, so a failed assert still leaves a folder the
  // fixture can delete.
  fs::permissions(dir / "b", fs::perms::owner_all);
  ASSERT_FALSE(list);
  EXPECT_THAT(list.error().Message(), HasSubstr((dir / "b").string()));
}

// Five records over platforms p1 and p2 and types yum, apt, qormd and dockerqormd, given out of
// path order so the tests can see the filter sort them.
repositorypath::PathList sample() {
  return {repositorypath::Parse("r/shipped-S/O-V-p2-yum"), repositorypath::Parse("r/shipped-S/O-V-p1-apt"),
          repositorypath::Parse("r/shipped-S/O-V-p1-qormd"), repositorypath::Parse("r/shipped-S/O-V-p2-dockerqormd"),
          repositorypath::Parse("r/shipped-S/O-V-p1-yum")};
}

struct FilterCase {
  std::string type;
  std::string platform;
  std::vector<std::string> want;  // kept paths, or empty for the error below
  std::string message;
};

class Filter : public LocalList, public ::testing::WithParamInterface<FilterCase> {};

// With no expected paths, the call must fail with NoRepositoriesError and the exact message.
// Otherwise it must succeed with exactly the expected paths, in order.
TEST_P(Filter, KeepsMatchesOrExplains) {
  const auto& c = GetParam();
  auto got = filterRepoList(mirrorOf(c.platform), c.type, sample());
  if (c.want.empty()) {
    ASSERT_FALSE(got);
    ASSERT_TRUE(got.error().as<NoRepositoriesError>());
    EXPECT_EQ(got.error().Message(), c.message);
    return;
  }
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(paths(*got), c.want);
}

// Matching is exact and case-sensitive, so "P1" keeps nothing although p1 exists. The error lists
// the available values of each filter that was set, sorted and without repeats: types for "win",
// platforms for "P1", and both for apt on p2, which has no apt record. The dockerqormd record
// appears under type qormd in that list.
INSTANTIATE_TEST_SUITE_P(
    Cases, Filter,
    ::testing::Values(
        FilterCase{"",
                   "",
                   {"r/shipped-S/O-V-p1-apt", "r/shipped-S/O-V-p1-qormd", "r/shipped-S/O-V-p1-yum",
                    "r/shipped-S/O-V-p2-dockerqormd", "r/shipped-S/O-V-p2-yum"},
                   ""},
        FilterCase{"yum", "", {"r/shipped-S/O-V-p1-yum", "r/shipped-S/O-V-p2-yum"}, ""},
        FilterCase{"apt", "p1", {"r/shipped-S/O-V-p1-apt"}, ""},
        FilterCase{"", "p2", {"r/shipped-S/O-V-p2-dockerqormd", "r/shipped-S/O-V-p2-yum"}, ""},
        // "qormd" keeps records of that type unless their SubType is also "qormd".
        FilterCase{"qormd", "", {"r/shipped-S/O-V-p1-qormd", "r/shipped-S/O-V-p2-dockerqormd"}, ""},
        FilterCase{"", "P1", {}, "No repositories match current filter, available platforms: p1, p2"},
        FilterCase{"win", "", {}, "No repositories match current filter, available repo types: apt, qormd, yum"},
        FilterCase{"apt",
                   "p2",
                   {},
                   "No repositories match current filter, available repo types: apt, qormd, yum, available platforms: "
                   "p1, p2"}));

// An empty input list fails even with a default Config, while the same default Config passes the
// sample through. So the failure comes from the empty input, not from the filter.
TEST_F(LocalList, EmptyInputIsAlwaysAnError) {
  auto got = filterRepoList(mirrorOf(), "", {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "No repositories match current filter");
  const Config noFilter;
  EXPECT_FALSE(filterRepoList(noFilter, "", {}));
  EXPECT_TRUE(filterRepoList(noFilter, "", sample()));
}

// The available-values suffix appears only for non-empty lists: one platform and no types give
// only ", available platforms: a".
TEST(Errors, Messages) {
  EXPECT_EQ(MakeError<InvalidRepositoryTypeError>("svn").Message(), "invalid repository type svn");
  Error e = MakeError<NoRepositoriesError>("No repositories match current filter", std::vector<std::string>{"a"},
                                           std::vector<std::string>{});
  ASSERT_TRUE(e.as<NoRepositoriesError>());
  EXPECT_EQ(e.as<NoRepositoriesError>()->PlatformIds, std::vector<std::string>{"a"});
  EXPECT_EQ(e.Message(), "No repositories match current filter, available platforms: a");
}

// A run of two repositories, one failed with a message that is not UTF-8.
RunRecord twoRepoRun() {
  // Start is 1700000000 s after the epoch and End is 4.5 s later. The failed outcome's error
  // becomes the run's error, and the status is 255.
  RunRecord rec;
  rec.Start = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  rec.End = rec.Start + std::chrono::milliseconds(4500);
  RepoOutcome ok{"qor/a/base-1-yum", "yum", 12, 36'175'872, 0, 3, 3.24, RepoState::Ok, {}};
  RepoOutcome bad{"qor/a/base-1-apt", "apt", 1, 100, 2, 0, 1.0, RepoState::Failed, NewError("bad \xff index")};
  rec.Repos = {ok, bad};
  rec.Status = 255;
  rec.Err = bad.Err;
  return rec;
}

// 36,175,872 bytes is 34.5 × 1,048,576, printed as 34.50 MiB, and 3.24 s prints as 3.2 s. The
// total time is End minus Start, 4.5 s, not the 4.24 s sum of the per-repository times. Packages
// and failures are summed: 12 + 1 packages and 0 + 2 failed.
TEST(RunRecordTest, SummaryLinesCountPackagesBytesAndFailures) {
  const RunRecord rec = twoRepoRun();
  EXPECT_EQ(SummaryLine(rec.Repos[0]), "qor/a/base-1-yum: 12 packages, 34.50 MiB fetched in 3.2 s, 0 failed");
  EXPECT_EQ(SummaryLine(rec.Repos[1]), "qor/a/base-1-apt: 1 packages, 100 B fetched in 1.0 s, 2 failed (failed)");
  EXPECT_EQ(TotalsLine(rec), "Total: 2 repositories (1 failed), 13 packages, 34.50 MiB fetched in 4.5 s, 2 failed");
}

using RunRecordFile = testing::TempDirTest;

// The report goes into a subfolder that does not exist yet, so WriteReport has to create it.
TEST_F(RunRecordFile, TheReportIsJSONWrittenWhole) {
  const fs::path file = dir / "sub" / "report.json";
  ASSERT_OK(WriteReport(file.string(), twoRepoRun()));
  std::ifstream in(file);
  const auto doc = nlohmann::json::parse(in);
  // The end stamp is 4 s after the start although the run took 4.5 s, so stamps are written at
  // whole-second resolution.
  EXPECT_EQ(doc["start"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(doc["end"], "2023-11-14T22:13:24Z");
  EXPECT_EQ(doc["status"], 255);
  EXPECT_EQ(doc["repositories"].size(), 2u);
  EXPECT_EQ(doc["repositories"][0]["path"], "qor/a/base-1-yum");
  EXPECT_EQ(doc["repositories"][0]["type"], "yum");
  EXPECT_EQ(doc["repositories"][0]["packages"], 12);
  EXPECT_EQ(doc["repositories"][0]["bytes"], 36'175'872);
  EXPECT_EQ(doc["repositories"][0]["status"], "ok");
  EXPECT_TRUE(doc["repositories"][0]["error"].is_null());
  EXPECT_EQ(doc["repositories"][1]["status"], "failed");
  // The byte that is not valid UTF-8 comes back as a substituted sequence, so the file still
  // parses as JSON.
  EXPECT_EQ(doc["repositories"][1]["error"], "bad \xef\xbf\xbd index");
  EXPECT_EQ(doc["error"], doc["repositories"][1]["error"]);
  EXPECT_EQ(doc["totals"]["repositories"], 2);
  EXPECT_EQ(doc["totals"]["failed_repositories"], 1);
  EXPECT_EQ(doc["totals"]["packages"], 13);
  EXPECT_DOUBLE_EQ(doc["totals"]["seconds"].get<double>(), 4.5);

  // A run with no repositories and Start equal to End.
  RunRecord clean;
  clean.Start = clean.End = std::chrono::system_clock::now();
  ASSERT_OK(WriteReport(file.string(), clean));  // replaces the earlier report
  std::ifstream again(file);
  const auto second = nlohmann::json::parse(again);
  EXPECT_EQ(second["status"], 0);
  EXPECT_TRUE(second["repositories"].empty());
  // A single entry left in sub shows the second write replaced the file without leaving another
  // file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "sub"), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace kavrel::mirror
