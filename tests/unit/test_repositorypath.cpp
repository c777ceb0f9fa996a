/*
 * Tests repository path parsing and filtering. Parse splits a '/'-separated path. The second
 * segment may give level and stage as "level-stage", and the last gives
 * "orderable-version-platform-type". The platform's '_' pieces become the '-'-joined PlatformID
 * and fill Arch, Vendor, OS and Version. A type ending in "qormd" splits off its prefix as
 * SubType, and Type defaults to "yum". Filters match the platform ID exactly, a FilterList matches
 * if any filter does, and Sort orders by path bytes.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"

#include "repositorypath/repositorypath.hpp"

namespace kavrel::repositorypath {
namespace {

// Expected field values for one input path. Empty strings mean the field is not set.
struct Case {
  std::string path;
  std::string level, stage, orderable, version, platformID;
  Platform platform;
  std::string type, subType;
};

class Parse : public ::testing::TestWithParam<Case> {};

TEST_P(Parse, Fields) {
  const Case& c = GetParam();
  auto r = repositorypath::Parse(c.path);
  // Parse returns a result with a Platform for every input, even the empty string.
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->Platform);
  EXPECT_EQ(r->Path, c.path);
  EXPECT_EQ(r->Level, c.level);
  EXPECT_EQ(r->Stage, c.stage);
  EXPECT_EQ(r->Orderable, c.orderable);
  EXPECT_EQ(r->Version, c.version);
  EXPECT_EQ(r->PlatformID, c.platformID);
  EXPECT_EQ(r->Platform->Arch, c.platform.Arch);
  EXPECT_EQ(r->Platform->Vendor, c.platform.Vendor);
  EXPECT_EQ(r->Platform->OS, c.platform.OS);
  EXPECT_EQ(r->Platform->Version, c.platform.Version);
  EXPECT_EQ(r->Type, c.type);
  EXPECT_EQ(r->SubType, c.subType);
}

const Platform kRhel6{"x64", "redhat", "linux", "6"};
const Platform kNone{};

INSTANTIATE_TEST_SUITE_P(
    Grammar, Parse,
    ::testing::Values(
        Case{"A/shipped-S/O-V-x64_redhat_linux_6-yum", "shipped", "S", "O", "V", "x64-redhat-linux-6", kRhel6, "yum",
             ""},
        Case{"A/release-S/A/O-V-x64_redhat_linux_6-apt", "release", "S", "O", "V", "x64-redhat-linux-6", kRhel6, "apt",
             ""},
        Case{"A/S/O-V-x64_redhat_linux_6-dockerqormd", "", "", "O", "V", "x64-redhat-linux-6", kRhel6, "qormd",
             "docker"},
        Case{"A/snapshot/O-V-x64_redhat_linux_6-qormd", "", "", "O", "V", "x64-redhat-linux-6", kRhel6, "qormd", ""},
        Case{"A/milestone-S/O-V-x64_redhat_linux_6", "", "", "", "", "", kNone, "yum", ""},
        Case{"O-V-x64_redhat_linux_6-apt", "", "", "", "", "", kNone, "yum", ""},
        Case{"", "", "", "", "", "", kNone, "yum", ""},
        // Level pieces are case-sensitive; extra "-" pieces in the level segment drop out.
        Case{"A/Release-S/O-V-p-yum", "", "", "O", "V", "p", {"p", "", "", ""}, "yum", ""},
        Case{"A/milestone-S-T-U/O-V-p-yum", "milestone", "S", "O", "V", "p", {"p", "", "", ""}, "yum", ""},
        Case{"A/shipped-S/O-V-x64_redhat_linux_6-yumqormd", "shipped", "S", "O", "V", "x64-redhat-linux-6", kRhel6,
             "qormd", "yum"},
        // Fields past the fourth and platform pieces past the fourth are ignored.
        Case{"A/shipped-S/O-V-x64_redhat_linux_6_9-apt-x-y", "shipped", "S", "O", "V", "x64-redhat-linux-6-9", kRhel6,
             "apt", ""},
        // A short platform field keeps what it has.
        Case{"A/shipped-S/O-V-x64_redhat_linux-yum",
             "shipped",
             "S",
             "O",
             "V",
             "x64-redhat-linux",
             {"x64", "redhat", "linux", ""},
             "yum",
             ""},
        Case{"A/shipped-S/O-V--yum", "shipped", "S", "O", "V", "", kNone, "yum", ""},
        // With two segments the second is both the level and the last segment.
        Case{"A/shipped-V-x64_redhat_linux_6-apt", "shipped", "V", "shipped", "V", "x64-redhat-linux-6", kRhel6, "apt",
             ""},
        Case{"a//b/O-V-P-apt", "", "", "O", "V", "P", {"P", "", "", ""}, "apt", ""}));

TEST(Filter, ExactCaseSensitiveMatch) {
  // Matching is exact and case-sensitive on the platform ID. An empty filter matches everything
  // and counts as zero, as does a null FilterPtr.
  auto f = MakeFilter("x64-redhat-linux-6");
  EXPECT_TRUE(f->MatchString("x64-redhat-linux-6"));
  EXPECT_FALSE(f->MatchString("X64-redhat-linux-6"));
  EXPECT_FALSE(f->MatchString("x64-redhat-linux"));
  EXPECT_TRUE(f->MatchRepositoryPath(*repositorypath::Parse("A/shipped-S/O-V-x64_redhat_linux_6-yum")));
  EXPECT_FALSE(f->MatchRepositoryPath(*repositorypath::Parse("A/shipped-S/O-V-X64_redhat_linux_6-yum")));
  EXPECT_FALSE(IsZero(f));

  auto empty = MakeFilter("");
  EXPECT_TRUE(empty->MatchString("anything"));
  EXPECT_TRUE(empty->MatchRepositoryPath(*repositorypath::Parse("x")));
  EXPECT_TRUE(IsZero(empty));
  EXPECT_TRUE(IsZero(FilterPtr{}));
}

TEST(FilterList, EmptyOrAnyMatch) {
  // An empty list matches everything. A list holding only an empty filter also matches everything
  // but is not zero.
  EXPECT_TRUE(FilterList{}.MatchString("yum"));
  EXPECT_TRUE(FilterList{}.IsZero());
  EXPECT_TRUE(FilterList({MakeFilter("")}).MatchString("yum"));
  EXPECT_FALSE(FilterList({MakeFilter("")}).IsZero());

  FilterList both({MakeFilter("apt"), MakeFilter("yum")});
  EXPECT_TRUE(both.MatchString("yum"));
  EXPECT_TRUE(both.MatchString("apt"));
  EXPECT_FALSE(both.MatchString("qormd"));

  FilterList platforms({MakeFilter("p1"), MakeFilter("p2")});
  EXPECT_TRUE(platforms.MatchRepositoryPath(*repositorypath::Parse("A/B/O-V-p2-yum")));
  EXPECT_FALSE(platforms.MatchRepositoryPath(*repositorypath::Parse("A/B/O-V-p3-yum")));
}

TEST(PathList, SortsByPathBytewise) {
  // The order is by byte value: upper case comes before lower case, a prefix before its
  // extensions, and 0xc3 sorts after 'z'.
  PathList s{repositorypath::Parse("b"), repositorypath::Parse("a/b"),       repositorypath::Parse("a"),
             repositorypath::Parse("B"), repositorypath::Parse("a\xc3\xa9"), repositorypath::Parse("az")};
  Sort(s);
  std::vector<std::string> got;
  for (const auto& r : s) got.push_back(r->Path);
  EXPECT_EQ(got, (std::vector<std::string>{"B", "a", "a/b", "az", "a\xc3\xa9", "b"}));
}

}  // namespace
}  // namespace kavrel::repositorypath
