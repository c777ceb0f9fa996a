/*
 * Checks the package version ordering. Vercmp runs over a table of string pairs, and each pair is
 * also tried swapped, so the result must flip sign. NEVRAcmp compares only epoch, version and
 * release, and ignores name and arch. The String form is checked. Sorting NEVRA lists oldest first
 * goes through the older predicate, including lists whose order is inconsistent because of line
 * feeds.
 */
#include "rpmutils/rpmutils.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

#include <algorithm>

namespace kavrel::rpmutils {
namespace {

// want is the sign Vercmp(first, second) must return: -1, 0 or 1. The swapped check negates it, so
// a tie must stay 0 both ways.
struct VercmpCase {
  std::string first;
  std::string second;
  int want;
};

// Digit runs compare as numbers, so "10" beats "9" and "01" ties "1". Any separator only splits,
// so "1.0" ties "1_0" and "1.0.". A tilde sorts below even the end of text, so "1.0~rc1" is below
// "1.0". Letters sort below digits ("a" below "1") and by byte value ("Z" below "a"). A line feed
// makes the whole comparison a tie.
const std::vector<VercmpCase> vercmpCases = {
    {"1.0", "1.0", 0},
    {"1.0", "1.1", -1},
    {"1.0", "1.0.1", -1},
    {"3.0.0", "3.0", 1},
    {"1.0a", "1.0", 1},
    {"1.0a", "1.0b", -1},
    {"1.0.a", "1.0.1", -1},
    {"10", "9", 1},
    {"01", "1", 0},
    {"1.01", "1.1", 0},
    {"1.0", "1.00", 0},
    {"1.0", "1_0", 0},
    {"1+2", "1.2", 0},
    {"1.0", "1.0.", 0},
    {"1.0~rc1", "1.0", -1},
    {"1.0~rc1", "1.0~rc2", -1},
    {"1.0~~", "1.0~", -1},
    {"1.0~", "1.0", -1},
    {"a", "1", -1},
    {"Z", "a", -1},
    {"abc", "ABC", 1},
    {"a", "ab", -1},
    {"", "", 0},
    {"", "0", -1},
    // Beyond the basic table: long digit runs, separators that are not ASCII,
    // and a tilde against the end of the other text.
    {"12345678901234567890", "9", 1},
    {"000", "0", 0},
    {"1.\xc3\xa9"
     "2",
     "1.2", 0},
    {"~", "", -1},
    {"1.0^", "1.0", 0},
    {"1.0\n2", "1.0\n3", 0},
    {"2\n", "1", 0},
    {"1", "2\n", 0},
};

TEST(Vercmp, Table) {
  for (const auto& c : vercmpCases) {
    SCOPED_TRACE("\"" + c.first + "\" vs \"" + c.second + "\"");
    // EXPECT_EQ with -1 and 1 demands the bare sign, not just any negative or positive magnitude.
    EXPECT_EQ(Vercmp(c.first, c.second), c.want);
    // The order is antisymmetric, so the swapped pair gives the opposite.
    EXPECT_EQ(Vercmp(c.second, c.first), -c.want);
  }
}

// Test shorthand for a NEVRA. Arch defaults so most cases only vary epoch, version and release.
NEVRA nevra(std::string name, std::string epoch, std::string version, std::string release,
            std::string arch = "x86_64") {
  return NEVRA{std::move(name), std::move(epoch), std::move(version), std::move(release), std::move(arch)};
}

TEST(NEVRAcmp, EpochVersionReleaseOnly) {
  struct Case {
    const char* what;
    NEVRA a;
    NEVRA b;
    int want;
  };
  // Epochs are strings: an empty one ranks below "0", and "10" beats "9" numerically. Epoch
  // outranks version, and version outranks release.
  const std::vector<Case> cases = {
      {"empty epoch below 0", nevra("bash", "", "1.0", "1"), nevra("bash", "0", "1.0", "1"), -1},
      {"epoch 10 above 9", nevra("bash", "10", "1.0", "1"), nevra("bash", "9", "1.0", "1"), 1},
      {"epoch beats version", nevra("bash", "1", "1.0", "1"), nevra("bash", "0", "9.0", "1"), 1},
      {"version beats release", nevra("bash", "0", "1.1", "1"), nevra("bash", "0", "1.0", "9"), 1},
      {"release decides", nevra("bash", "0", "4.2.46", "34.el7"), nevra("bash", "0", "4.2.46", "35.el7"), -1},
      {"names take no part", nevra("bash", "0", "1.0", "1"), nevra("zsh", "0", "1.0", "1"), 0},
      {"arches take no part", nevra("glibc", "0", "2.17", "1", "i686"), nevra("glibc", "0", "2.17", "1", "x86_64"), 0},
      {"line feed in release ties", nevra("a", "0", "1.0", "1\n2"), nevra("a", "0", "1.0", "1\n3"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(NEVRAcmp(c.a, c.b), c.want);
    EXPECT_EQ(NEVRAcmp(c.b, c.a), -c.want);
  }
}

TEST(NEVRA, String) {
  // The form is name-epoch:version-release.arch.rpm. An empty epoch still leaves the colon, as in
  // "a-:1-2".
  EXPECT_EQ(nevra("bash", "0", "4.2.46", "34.el7").String(), "bash-0:4.2.46-34.el7.x86_64.rpm");
  EXPECT_EQ(nevra("a", "", "1", "2", "noarch").String(), "a-:1-2.noarch.rpm");
}

// Sorting uses std::ranges::stable_sort: versions from untrusted metadata
// (a line feed makes a text tie with every other) break the strict weak order
// that std::ranges::sort relies on.
bool older(const NEVRA& x, const NEVRA& y) {
  // Strictly less, so equal NEVRAs are never "older" than each other, as a sort predicate needs.
  return NEVRAcmp(x, y) < 0;
}

TEST(NEVRAcmp, SortsOldestFirst) {
  std::vector<NEVRA> items{nevra("p", "0", "2.0", "1"), nevra("p", "0", "1.0~rc1", "1"), nevra("p", "0", "1.0", "1"),
                           nevra("p", "0", "1.0.1", "1")};
  // Confirms the predicate on one pair before sorting: "1.0~rc1" is older than "2.0", not the
  // reverse.
  EXPECT_TRUE(older(items[1], items[0]));
  EXPECT_FALSE(older(items[0], items[1]));
  std::ranges::stable_sort(items, older);
  std::vector<std::string> got;
  for (const auto& n : items) got.push_back(n.Version);
  // The tilde release comes first, then "1.0", then "1.0.1" (the extra part makes it newer), then
  // "2.0".
  EXPECT_EQ(got, (std::vector<std::string>{"1.0~rc1", "1.0", "1.0.1", "2.0"}));
}

TEST(NEVRAcmp, StableSortSurvivesAnInconsistentOrder) {
  std::vector<NEVRA> items;
  for (int i = 0; i < 200; ++i) {
    // Every third version ends in a line feed and so ties with all others. The rest fall from 1000
    // downward, giving a deliberately inconsistent order.
    items.push_back(nevra("p", "0", i % 3 == 0 ? std::to_string(i) + "\n" : std::to_string(1000 - i), "1"));
  }
  std::ranges::stable_sort(items, older);
  // Only the count is checked: the sort must finish and keep all 200 items, whatever order it
  // picks.
  EXPECT_EQ(items.size(), 200u);
}

}  // namespace
}  // namespace kavrel::rpmutils
