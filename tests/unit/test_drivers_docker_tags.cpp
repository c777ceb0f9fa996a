/*
 * Tests for the docker tag listing, run against in-memory fakes instead of a real upstream and
 * repository server. FakeUpstream reports a fixed list of entitled repository paths and opens
 * FakeRepo objects. These answer from a shared FakeServer map and log every requested path, so
 * each test can check both the produced lines and which files were fetched. The fixture serves one
 * unit descriptor under the docker repository plus a tag list per registry repository. It then
 * calls detail::listDockerTags with a Config built from a base URL and the Latest flag. The
 * helpers urlHost and matchVersionTag are also tested directly.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "downloader/downloader.hpp"
#include "drivers/docker_tags.hpp"
#include "mirror/config.hpp"
#include "mirror/errors.hpp"

namespace kavrel::mirror {
namespace {

using Lines = std::vector<std::string>;

// A served tree: path below the base URL to body; anything else answers 404.
struct FakeServer {
  // Keyed by the exact string passed to FakeRepo::Get.
  std::map<std::string, std::string> files;
  // Every path asked for, in order, misses included.
  std::vector<std::string> requests;
};

class FakeRepo : public detail::DockerRepo {
 public:
  FakeRepo(FakeServer& s, std::string path) : s_(s), path_(std::move(path)) {}
  std::string GetPath(std::string_view p) const override { return path_ + "/" + std::string(p); }
  // A path with no entry fails as a 404 DownloadError, so a test can remove a file to simulate a
  // failed download.
  Error Get(const std::string& p, io::Writer& w) override {
    s_.requests.push_back(p);
    auto it = s_.files.find(p);
    if (it == s_.files.end()) return MakeError<downloader::DownloadError>(404, "https://h/" + p);
    return w.Write(it->second);
  }

 private:
  FakeServer& s_;
  std::string path_;
};

class FakeUpstream : public detail::DockerUpstream {
 public:
  explicit FakeUpstream(FakeServer& s) : s_(s) {}
  // Parses each entitled string in order and never fails.
  Result<repositorypath::PathList> RepositoryList(const Config&) override {
    repositorypath::PathList out;
    for (const auto& p : entitled) out.push_back(repositorypath::Parse(p));
    return out;
  }
  Result<std::unique_ptr<detail::DockerRepo>> OpenRepo(const Config&, const std::string& path,
                                                       const std::string& type) override {
    // rejectType makes every open fail as an unknown type, before anything is recorded in made.
    if (rejectType) return Fail(MakeError<InvalidRepositoryTypeError>(type));
    made.push_back(path);
    return std::make_unique<FakeRepo>(s_, path);
  }
  std::vector<std::string> entitled;
  std::vector<std::string> made;
  bool rejectType = false;

 private:
  FakeServer& s_;
};

const std::string kDocker = "qor/shipped-main/images-1.0-x64_redhat_linux_7-dockerqormd";
const std::string kYum = "qor/shipped-main/base-1.0-x64_redhat_linux_7-yum";

struct Fixture {
  FakeServer server;
  FakeUpstream up{server};
  Fixture() {
    up.entitled = {kYum, kDocker};
    // The descriptor holds a duplicate web unit, an rpm unit, a unit whose ref ends in a slash,
    // and one whose registry has only "latest". The tag list paths below use only the last part of
    // the ref: "c" from both "a/b/c" and "a/b/c/", and "x" from "x".
    server.files[kDocker + "/primary.odd"] = R"({"deployableUnits": [
      {"unitRef": "a/b/c", "unitName": "web", "unitType": "docker_tag"},
      {"unitRef": "a/b/c", "unitName": "web", "unitType": "docker_tag", "verison": "dup"},
      {"unitRef": "a/b/c", "unitName": "cli", "unitType": "rpm"},
      {"unitRef": "a/b/c/", "unitName": "db", "unitType": "docker_tag"},
      {"unitRef": "x", "unitName": "only-latest", "unitType": "docker_tag"}
    ]})";
    // Only tags shaped like 1.2.3-4.5 count as versions. "latest" is handled separately, and "dev"
    // and the misshaped tags are dropped.
    server.files["docker/v2/c/web/tags/list"] =
        R"({"name": "c/web", "tags": ["1.2.3-4.5", "1.10.0-1.0", "latest", "dev", "1.2-3.4", "1.2.3-4", "v1.2.3-4.5",
                                      "1.2.3-4.5.6", "1.9.0-2.0"]})";
    server.files["docker/v2/c/db/tags/list"] = R"({"tags": ["2.0.0-1.0"]})";
    server.files["docker/v2/x/only-latest/tags/list"] = R"({"tags": ["latest"]})";
  }
  Result<Lines> list(std::string url = "https://H:8443/base", bool latest = false) {
    Config cfg;
    cfg.Baseurl = std::move(url);
    cfg.Latest = latest;
    return detail::listDockerTags(cfg, up);
  }
};

TEST(ListDockerTags, VersionOrderThenLatestPerUnitInKeyOrder) {
  Fixture f;
  auto got = f.list();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (Lines{"H/c/db:2.0.0-1.0", "H/c/web:1.2.3-4.5", "H/c/web:1.9.0-2.0", "H/c/web:1.10.0-1.0",
                         "H/c/web:latest"}));
  // Only the docker repository is opened, the duplicate unit and the rpm unit are not fetched.
  EXPECT_EQ(f.up.made, Lines{kDocker});
  // After the single descriptor fetch, tag lists are fetched in key order, one request per
  // distinct unit.
  EXPECT_EQ(f.server.requests, (Lines{kDocker + "/primary.odd", "docker/v2/c/db/tags/list", "docker/v2/c/web/tags/list",
                                      "docker/v2/x/only-latest/tags/list"}));
}

// With Latest set, each unit keeps only its highest version, 1.10.0-1.0 for c/web, and the latest
// tag is dropped. The trailing slash on the base does not change the host.
TEST(ListDockerTags, LatestKeepsOnlyTheNewestVersion) {
  Fixture f;
  auto got = f.list("https://H/", true);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (Lines{"H/c/db:2.0.0-1.0", "H/c/web:1.10.0-1.0"}));
}

TEST(ListDockerTags, FailuresEndTheListing) {
  struct Case {
    const char* name;
    std::string path;
    std::string body;  // empty: remove the file
    const char* wantMessage;
  } cases[] = {
      {"missing descriptor", kDocker + "/primary.odd", "",
       "Recieved a non 200 status from request: 404, https://h/" /* prefix */},
      {"descriptor not json", kDocker + "/primary.odd", "<html>", ""},
      {"descriptor wrong type", kDocker + "/primary.odd", R"({"deployableUnits": {}})", ""},
      {"tag list missing", "docker/v2/c/web/tags/list", "", "Recieved a non 200 status from request: 404"},
      {"tag list not json", "docker/v2/c/db/tags/list", "{", ""},
      {"unit escapes the registry", kDocker + "/primary.odd",
       R"({"deployableUnits": [{"unitRef": "a", "unitName": "../../entitlements.json#", "unitType": "docker_tag"}]})",
       "invalid docker unit a/../../entitlements.json#: not a registry repository name"},
  };
  // Each case starts from a fresh fixture and changes one file. An empty wantMessage matches any
  // message, since find on an empty string returns 0.
  for (const auto& c : cases) {
    Fixture f;
    if (c.body.empty()) {
      f.server.files.erase(c.path);
    } else {
      f.server.files[c.path] = c.body;
    }
    auto got = f.list();
    ASSERT_FALSE(got) << c.name;
    EXPECT_NE(got.error().Message().find(c.wantMessage), std::string::npos) << c.name << ": " << got.error().Message();
    // Both "missing" cases must keep the DownloadError type, not just its text.
    if (std::string(c.name).find("missing") != std::string::npos) {
      EXPECT_TRUE(got.error().as<downloader::DownloadError>()) << c.name;
    }
  }
}

// Having no docker repository, or having it rejected by type, is not an error: the result is an
// empty list, and a rejected repository is never read.
TEST(ListDockerTags, NoDockerRepositoryOrRejectedTypeGivesEmptyList) {
  Fixture f;
  f.up.entitled = {kYum};
  auto none = f.list();
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());

  Fixture g;
  g.up.rejectType = true;
  auto skipped = g.list();
  ASSERT_TRUE(skipped) << skipped.error().Message();
  EXPECT_TRUE(skipped->empty());
  EXPECT_TRUE(g.server.requests.empty());
}

TEST(ListDockerTags, BaseURLHost) {
  struct Case {
    const char* url;
    const char* host;
  } cases[] = {
      {"https://H", "H"},
      {"https://127.0.0.1:8443", "127.0.0.1"},
      {"https://user:pw@repo.example.com:443/x/y", "repo.example.com"},
      {"https://[::1]:8443/", "::1"},
  };
  // Port, path and user info are stripped, and IPv6 brackets are removed.
  for (const auto& c : cases) {
    auto h = detail::urlHost(c.url);
    ASSERT_TRUE(h) << c.url << ": " << h.error().Message();
    EXPECT_EQ(*h, c.host) << c.url;
  }
  EXPECT_FALSE(detail::urlHost("https://exa mple.com/"));
  Fixture f;
  // A base URL whose host cannot be parsed fails the listing before any repository is opened.
  EXPECT_FALSE(f.list("http://[bad"));
  EXPECT_TRUE(f.up.made.empty());
}

// A version tag is exactly three dotted numbers, a dash, then two dotted numbers, all in ASCII
// digits with nothing before or after. The match splits it at the dash into version and release.
TEST(ListDockerTags, VersionTagPattern) {
  struct Case {
    const char* tag;
    const char* version;  // null: no match
    const char* release;
  } cases[] = {
      {"1.2.3-4.5", "1.2.3", "4.5"},     {"10.20.30-40.50", "10.20.30", "40.50"},
      {"1.2-3.4", nullptr, nullptr},     {"1.2.3-4", nullptr, nullptr},
      {"v1.2.3-4.5", nullptr, nullptr},  {"1.2.3-4.5 ", nullptr, nullptr},
      {"1.2.3-4.5.6", nullptr, nullptr}, {"1..3-4.5", nullptr, nullptr},
      {"latest", nullptr, nullptr},      {"", nullptr, nullptr},
      {"1.2.3.-4.5", nullptr, nullptr},  {"١.2.3-4.5", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto m = detail::matchVersionTag(c.tag);
    if (!c.version) {
      EXPECT_FALSE(m) << c.tag;
      continue;
    }
    ASSERT_TRUE(m) << c.tag;
    EXPECT_EQ(m->first, c.version);
    EXPECT_EQ(m->second, c.release);
  }
}

}  // namespace
}  // namespace kavrel::mirror
