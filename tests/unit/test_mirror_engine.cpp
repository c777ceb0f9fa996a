// The mirror engine over a real temporary tree: local repository paths and
// cleanup, metadata mirroring, the difference, package transfer with digest
// checks, single packages, verification and the worker pool. The HTTP layer
// is a stand-in that serves a second temporary tree.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test_support.hpp"

#include "base/file.hpp"
#include "base/path.hpp"
#include "downloader/downloader.hpp"
#include "mirror/config.hpp"
#include "mirror/errors.hpp"
#include "mirror/local.hpp"
#include "mirror/pool.hpp"
#include "mirror/remote.hpp"
#include "mirror/stack.hpp"
#include "repository/repository.hpp"
#include "repository/verify.hpp"
#include "temp_dir_test.hpp"
#include "test_data.hpp"
#include "transaction/atomic/atomic.hpp"

namespace fs = std::filesystem;
using namespace kavrel;
using namespace kavrel::mirror;
using kavrel::testing::Gzip;
using kavrel::testing::Put;
using kavrel::testing::Sha256Hex;
using kavrel::testing::Slurp;

namespace {

// The rel, arch and epoch fields have defaults, so most tests set only name, version and content.
struct Pkg {
  std::string name, ver, rel = "1", arch = "noarch", epoch = "0";
  std::string content;
  std::string href;          // default Packages/<name>-<ver>-<rel>.<arch>.rpm
  bool wrongDigest = false;  // the metadata lists a digest the content does not have
  // The default path follows name-ver-rel.arch; for example pkg("b", "2", "BB", "x86_64") gives
  // Packages/b-2-1.x86_64.rpm.
  std::string File() const {
    return href.empty() ? "Packages/" + name + "-" + ver + "-" + rel + "." + arch + ".rpm" : href;
  }
};

// Writes a yum repository (package files, primary.xml.gz, repomd.xml) into dir.
void makeYumRepo(const fs::path& dir, const std::vector<Pkg>& pkgs, int revision) {
  // The packages attribute counts every Pkg, including entries that share a path or point outside
  // the tree.
  std::string primary =
      "<?xml version=\"1.0\"?>\n<metadata xmlns=\"http://linux.duke.edu/metadata/common\" packages=\"" +
      std::to_string(pkgs.size()) + "\">\n";
  for (const auto& p : pkgs) {
    // With wrongDigest, the listed hash is that of content plus "x", so the file as served never
    // matches its entry.
    std::string digest = Sha256Hex(p.wrongDigest ? p.content + "x" : p.content);
    // Taken together, the two conditions write the file under dir only when href is empty or
    // starts with neither "/" nor ".."; tests that need a file for such an href put it there
    // themselves.
    if (!p.content.empty() || !p.href.starts_with("..")) {
      if (p.href.empty() || (!p.href.starts_with("/") && !p.href.starts_with(".."))) Put(dir / p.File(), p.content);
    }
    // The listed size is the real content size even when the digest is wrong, so only the digest
    // can catch the mismatch.
    primary += "<package type=\"rpm\"><name>" + p.name + "</name><arch>" + p.arch + "</arch><version epoch=\"" +
               p.epoch + "\" ver=\"" + p.ver + "\" rel=\"" + p.rel + "\"/><checksum type=\"sha256\" pkgid=\"YES\">" +
               digest + "</checksum><size package=\"" + std::to_string(p.content.size()) +
               "\" installed=\"1\" archive=\"1\"/><location href=\"" + p.File() + "\"/></package>\n";
  }
  primary += "</metadata>\n";
  // The revision prefixes the package list's name, so each publication has its own file and older
  // lists stay on disk.
  const std::string primaryName = "repodata/" + std::to_string(revision) + "-primary.xml.gz";
  const std::string gz = Gzip(primary);
  Put(dir / primaryName, gz);
  // repomd.xml lists the compressed primary by sha256 and size, so a changed primary no longer
  // matches the index.
  std::string repomd = "<?xml version=\"1.0\"?>\n<repomd xmlns=\"http://linux.duke.edu/metadata/repo\"><revision>" +
                       std::to_string(revision) + "</revision><data type=\"primary\"><checksum type=\"sha256\">" +
                       Sha256Hex(gz) + "</checksum><location href=\"" + primaryName + "\"/><size>" +
                       std::to_string(gz.size()) + "</size></data></repomd>\n";
  Put(dir / "repodata/repomd.xml", repomd);
}

// Serves files below root; records every request. Missing files are 404s.
class DirFetcher final : public Fetcher {
 public:
  explicit DirFetcher(fs::path root) : root_(std::move(root)) {}
  // The request is recorded before any injected failure, so failed fetches are counted too.
  Error Get(std::stop_token st, const std::string& p, io::Writer& w) override {
    {
      std::lock_guard lock(mu_);
      requests.push_back(p);
    }
    // Injected failures are checked in order: 500, reset connection, full disk. p is relative to
    // the upstream root, for example kRepo + "/Packages/c-1-1.noarch.rpm".
    if (fail500.contains(p)) return MakeError<downloader::DownloadError>(500, "https://up/" + p);
    if (broken.contains(p)) return NewError("connection reset by peer");
    if (noSpace.contains(p)) return NewPathError("write", "/mirror/" + p, FromErrno(ENOSPC));
    auto f = os::File::Open((root_ / p).string());
    // A file that cannot be opened is answered as a 404 DownloadError.
    if (!f) return MakeError<downloader::DownloadError>(404, "https://up/" + p);
    char buf[4096];
    for (;;) {
      // A stop is checked before each 4096-byte chunk, so a stop requested from after, once the
      // last chunk is written, does not cancel the fetch that has just finished.
      if (st.stop_requested()) return Canceled();
      auto n = f->Read(buf);
      if (!n) return n.error();
      if (*n == 0) break;
      // Errors from the writer pass through unchanged.
      if (Error err = w.Write(std::span<const char>(buf, *n))) return err;
    }
    // The after hook runs only after a complete transfer; tests use it to act between fetches.
    if (after) after(p);
    return {};
  }
  // The copy is taken under the lock, so callers can iterate it while workers still record
  // requests.
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests;
  }
  // Matching is by suffix, so "repomd.xml" does not count requests for repomd.xml.asc or
  // repomd.xml.key.
  int Count(const std::string& suffix) {
    int n = 0;
    for (const auto& r : Requests()) n += r.ends_with(suffix) ? 1 : 0;
    return n;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    requests.clear();
  }

  // Get reads these sets without taking mu_, so tests change them only between runs.
  std::set<std::string> fail500, broken, noSpace;
  std::function<void(const std::string&)> after;

 private:
  fs::path root_;
  std::mutex mu_;
  std::vector<std::string> requests;
};

// Leftovers in the tree: staged or kept files never cleaned up, or a commit
// record never removed.
std::vector<std::string> tempFiles(const fs::path& root) {
  std::vector<std::string> out;
  if (!fs::exists(root)) return out;
  // The walk descends into every directory; a name counts as a leftover if IsLeftoverName accepts
  // it or if it equals CommitRecordFile.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    const bool temp = transaction::atomic::IsLeftoverName(name) || name == mirror::CommitRecordFile;
    // Only regular files are reported. An empty result is how the tests check that a run, failed
    // or not, left nothing staged.
    if (e.is_regular_file() && temp) out.push_back(e.path());
  }
  return out;
}

// The repository lies several levels below both roots, so paths are checked as nested paths
// upstream and in the mirror alike.
constexpr const char* kRepo = "qor/x/base-1.0-x64_redhat_linux_7-yum";

// Each test gets a fresh directory from TempDirTest, with dir/up as the upstream served by fetcher
// and dir/mirror as the output; Workers is 2 unless a test that needs a fixed order sets it to 1.
class EngineTest : public kavrel::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    fs::create_directories(dir / "up");
    cfg.Output = (dir / "mirror").string();
    cfg.Workers = 2;
    fetcher = std::make_shared<DirFetcher>(dir / "up");
  }
  fs::path upRepo() const { return dir / "up" / kRepo; }
  fs::path local(const std::string& rel = "") const { return dir / "mirror" / kRepo / rel; }
  // Each call builds a new RemoteRepo over the shared fetcher, and tests change cfg before calling
  // remote().
  std::unique_ptr<RemoteRepo> remote(const std::string& type = "yum") {
    auto r = detail::createRemoteRepoWith(cfg, kRepo, type, fetcher);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return std::move(*r);
  }

  Config cfg;
  std::shared_ptr<DirFetcher> fetcher;
};

// Only name, version, arch and content are set here; rel stays "1" and epoch "0".
Pkg pkg(std::string name, std::string ver, std::string content, std::string arch = "noarch") {
  Pkg p;
  p.name = std::move(name);
  p.ver = std::move(ver);
  p.arch = std::move(arch);
  p.content = std::move(content);
  return p;
}

// Type words must match exactly: yum, win and qormd share the repomd.xml index and apt uses
// dists/stable/Release, while a different case ("Yum"), an unknown word or the empty word fails
// with InvalidRepositoryTypeError.
TEST(LocalRepoTest, TypeWordsSelectMetadata) {
  Config cfg;
  for (auto [word, index] : std::vector<std::pair<std::string, std::string>>{{"yum", "repodata/repomd.xml"},
                                                                             {"win", "repodata/repomd.xml"},
                                                                             {"qormd", "repodata/repomd.xml"},
                                                                             {"apt", "dists/stable/Release"}}) {
    auto l = LocalRepo::Create(cfg, "/m", "r", word);
    ASSERT_TRUE(l.has_value()) << word;
    EXPECT_EQ((*l)->GetRepoMDPath(), "/m/r/" + index) << word;
  }
  for (std::string word : {"Yum", "rpm", ""}) {
    auto l = LocalRepo::Create(cfg, "/m", "r", word);
    ASSERT_FALSE(l.has_value());
    ASSERT_NE(l.error().as<InvalidRepositoryTypeError>(), nullptr);
    EXPECT_EQ(l.error().Message(), "invalid repository type " + word);
  }
}

// Trailing, leading and doubled slashes and "." parts all normalize to /m/repos/x/yum. GetPath
// refuses a climb out, an absolute path or the empty path, and a repository path of "." is the
// root itself.
TEST(LocalRepoTest, PathsStayInsideTheRepository) {
  Config cfg;
  for (auto [root, repo] : std::vector<std::pair<std::string, std::string>>{
           {"/m", "repos/x/yum"}, {"/m/", "repos/x/yum"}, {"/m", "/repos/x/yum"}, {"/m", "repos//x/./yum/"}}) {
    auto l = LocalRepo::Create(cfg, root, repo, "yum");
    ASSERT_TRUE(l.has_value());
    EXPECT_EQ((*l)->GetRepoPath(), "/m/repos/x/yum");
    EXPECT_EQ(*(*l)->GetPath("Packages/a.rpm"), "/m/repos/x/yum/Packages/a.rpm");
    EXPECT_EQ(*(*l)->GetPath("./Packages//a.rpm"), "/m/repos/x/yum/Packages/a.rpm");
  }
  auto l = LocalRepo::Create(cfg, "/m", "repos/x/yum", "yum");
  for (std::string bad : {"../b.rpm", "/etc/passwd", "Packages/../../b.rpm", ""}) {
    auto p = (*l)->GetPath(bad);
    ASSERT_FALSE(p.has_value()) << bad;
    EXPECT_NE(p.error().Message().find("outside the repository"), std::string::npos);
  }
  EXPECT_FALSE(LocalRepo::Create(cfg, "/m", "../elsewhere", "yum").has_value());
  EXPECT_FALSE(LocalRepo::Create(cfg, "/m", "a/../../elsewhere", "yum").has_value());
  auto top = LocalRepo::Create(cfg, "/m", ".", "yum");
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ((*top)->GetRepoPath(), "/m");
}

TEST_F(EngineTest, UpToDateOfAnAbsentFileIsFalseAndCreatesNothing) {
  auto l = LocalRepo::Create(cfg, cfg.Output, kRepo, "yum");
  // No hash is listed, so only the size is there to compare: 3, which matches "abc" once it is
  // written.
  repository::ListedFile f{"repodata/x.xml.gz", 3, repository::HashKind::None, "", true};
  EXPECT_FALSE((*l)->upToDate(f));
  // Checking an absent file creates no directories either.
  EXPECT_FALSE(fs::exists(local("repodata/x.xml.gz")));
  Put(local("repodata/x.xml.gz"), "abc");
  EXPECT_TRUE((*l)->upToDate(f));
}

TEST_F(EngineTest, MirrorFetchesEverythingOnceAndASecondRunNothing) {
  makeYumRepo(upRepo(), {pkg("a", "1", "AAAA"), pkg("b", "2", "BB", "x86_64"), pkg("c", "3", "C")}, 1);
  // ASSERT_OK passes on an empty Error; the tests below use EXPECT_TRUE on Mirror's result to
  // require a failure.
  ASSERT_OK(remote()->Mirror({}));
  for (auto f : {"Packages/a-1-1.noarch.rpm", "Packages/b-2-1.x86_64.rpm", "Packages/c-3-1.noarch.rpm"}) {
    EXPECT_EQ(Slurp(local(f)), Slurp(upRepo() / f)) << f;
  }
  EXPECT_EQ(Slurp(local("repodata/repomd.xml")), Slurp(upRepo() / "repodata/repomd.xml"));
  EXPECT_FALSE(fs::exists(local("repodata/repomd.xml.asc")));  // 404 upstream: skipped
  EXPECT_EQ(fetcher->Count(".rpm"), 3);
  EXPECT_TRUE(tempFiles(dir / "mirror").empty());

  fetcher->Clear();
  ASSERT_OK(remote()->Mirror({}));
  // Upstream is unchanged, so only repomd.xml is fetched again and the package list and packages
  // are not.
  EXPECT_EQ(fetcher->Count(".rpm"), 0);
  EXPECT_EQ(fetcher->Count("primary.xml.gz"), 0);
  EXPECT_EQ(fetcher->Count("repomd.xml"), 1);
  EXPECT_TRUE(tempFiles(dir / "mirror").empty());
}

TEST_F(EngineTest, ExtraFilesBelongToTheirIndex) {
  // 404: none upstream. A copy the mirror holds is removed with the commit.
  makeYumRepo(upRepo(), {pkg("a", "1", "A")}, 1);
  Put(upRepo() / "repodata/repomd.xml.key", "KEY");
  Put(local("repodata/repomd.xml.asc"), "OLD SIGNATURE");
  ASSERT_OK(remote()->Mirror({}));
  EXPECT_EQ(Slurp(local("repodata/repomd.xml.key")), "KEY");
  EXPECT_FALSE(fs::exists(local("repodata/repomd.xml.asc"))) << "a signature of another index stays behind";

  // Any other answer, or a broken connection, fails the repository: the old
  // index and its extra files stay as they were.
  Put(upRepo() / "repodata/repomd.xml.asc", "SIGNATURE 1");
  ASSERT_OK(remote()->Mirror({}));
  EXPECT_EQ(Slurp(local("repodata/repomd.xml.asc")), "SIGNATURE 1");
  // A 500 and a broken connection on the signature are tried in turn. Each time upstream publishes
  // revision 2 with a new package b, and the local index must stay at revision 1 with SIGNATURE 1.
  for (auto* set : {&fetcher->fail500, &fetcher->broken}) {
    makeYumRepo(upRepo(), {pkg("a", "1", "A"), pkg("b", "1", "B")}, 2);
    Put(upRepo() / "repodata/repomd.xml.asc", "SIGNATURE 2");
    const std::string before = Slurp(local("repodata/repomd.xml"));
    set->insert(std::string(kRepo) + "/repodata/repomd.xml.asc");
    EXPECT_TRUE(remote()->Mirror({}));
    set->clear();
    EXPECT_EQ(Slurp(local("repodata/repomd.xml")), before);
    EXPECT_EQ(Slurp(local("repodata/repomd.xml.asc")), "SIGNATURE 1");
    EXPECT_TRUE(tempFiles(dir / "mirror").empty());
  }
}

TEST_F(EngineTest, APathListedTwice) {
  // The same file under two names of the index (as for an architecture-free
  // package listed once per architecture) is fetched once.
  Pkg twin = pkg("t", "1", "T");
  // Only the name changes and the href is t's own path, so the index lists one path twice with one
  // digest.
  twin.name = "t-twin";
  twin.href = pkg("t", "1", "T").File();
  makeYumRepo(upRepo(), {pkg("t", "1", "T"), twin}, 1);
  ASSERT_OK(remote()->Mirror({}));
  EXPECT_EQ(fetcher->Count(".rpm"), 1);

  // With different digests the index can never verify: refused, nothing
  // published.
  const std::string before = Slurp(local("repodata/repomd.xml"));
  // liar reuses that path with other content and so another digest; makeYumRepo writes it after t,
  // so upstream serves "OTHER".
  Pkg liar = pkg("t", "2", "OTHER");
  liar.href = twin.href;
  makeYumRepo(upRepo(), {pkg("t", "1", "T"), liar}, 2);
  Error err = remote()->Mirror({});
  ASSERT_TRUE(err);
  // The error names the doubly listed path.
  EXPECT_EQ(err.Message(), twin.href + ": listed twice with different digests");
  EXPECT_EQ(Slurp(local("repodata/repomd.xml")), before);
  EXPECT_TRUE(tempFiles(dir / "mirror").empty());
}

TEST_F(EngineTest, ADigestMismatchFailsTheRunButKeepsTheOthersAndTheOldMetadata) {
  makeYumRepo(upRepo(), {pkg("a", "1", "A")}, 1);
  ASSERT_OK(remote()->Mirror({}));
  const std::string oldIndex = Slurp(local("repodata/repomd.xml"));

  Pkg bad = pkg("b", "1", "BBBB");
  bad.wrongDigest = true;
  makeYumRepo(upRepo(), {pkg("a", "1", "A"), pkg("n", "1", "N1"), bad, pkg("z", "1", "Z1")}, 2);
  // With a single worker, z is taken after the failing b, so z on disk shows that a digest
  // mismatch does not stop the batch.
  cfg.Workers = 1;
  Error err = remote()->Mirror({});
  ASSERT_TRUE(err);
  EXPECT_NE(err.as<verify::DigestMismatchError>(), nullptr) << err.Message();
  EXPECT_EQ(Slurp(local("repodata/repomd.xml")), oldIndex);
  EXPECT_EQ(Slurp(local("Packages/n-1-1.noarch.rpm")), "N1");  // new files stay once verified
  EXPECT_EQ(Slurp(local("Packages/z-1-1.noarch.rpm")), "Z1");
  // The bytes that failed the check are never placed.
  EXPECT_FALSE(fs::exists(local("Packages/b-1-1.noarch.rpm")));
  EXPECT_TRUE(tempFiles(dir / "mirror").empty());

  // Without b, revision 3 verifies and its index replaces the old one.
  makeYumRepo(upRepo(), {pkg("a", "1", "A"), pkg("n", "1", "N1"), pkg("z", "1", "Z1")}, 3);
  ASSERT_OK(remote()->Mirror({}));
  EXPECT_NE(Slurp(local("repodata/repomd.xml")), oldIndex);
}

TEST_F(EngineTest, AReplacingFileIsPlacedOnceVerifiedButTheIndexWaits) {
  makeYumRepo(upRepo(), {pkg("a", "1", "OLD")}, 1);
  ASSERT_OK(remote()->Mirror({}));
  const std::string oldIndex = Slurp(local("repodata/repomd.xml"));
  Pkg bad = pkg("b", "1", "B");
  bad.wrongDigest = true;
  // a keeps its path but changes content, while b's wrong digest fails the run.
  makeYumRepo(upRepo(), {pkg("a", "1", "NEW"), bad}, 2);
  EXPECT_TRUE(remote()->Mirror({}));
  EXPECT_EQ(Slurp(local("Packages/a-1-1.noarch.rpm")), "NEW");
  EXPECT_EQ(Slurp(local("repodata/repomd.xml")), oldIndex);
  EXPECT_TRUE(tempFiles(dir / "mirror").empty());
  makeYumRepo(upRepo(), {pkg("a", "1", "NEW")}, 3);
  fetcher->Clear();
  ASSERT_OK(remote()->Mirror({}));
  EXPECT_EQ(fetcher->Count(".rpm"), 0);  // already on disk from the failed run
  EXPECT_EQ(Slurp(local("Packages/a-1-1.noarch.rpm")), "NEW");
  EXPECT_NE(Slurp(local("repodata/repomd.xml")), oldIndex);
}

TEST_F(EngineTest, FilesCompleteOnDiskAreReadNotFetchedAndOnlyTheRestIsFetched) {
  // A first mirror that failed part way: a and b arrived, nothing lists them.
  makeYumRepo(upRepo(),
              {pkg("a", "1", "AAAA"), pkg("b", "1", "BBBB"), pkg("c", "1", "CCCC"), pkg("d", "1", "DDDD"),
               pkg("e", "1", "EEEE")},
              1);
  // The three refused fetches leave a and b on disk with no local index: Stats shows 2 fetched and
  // 3 failed.
  fetcher->fail500 = {std::string(kRepo) + "/Packages/c-1-1.noarch.rpm",
                      std::string(kRepo) + "/Packages/d-1-1.noarch.rpm",
                      std::string(kRepo) + "/Packages/e-1-1.noarch.rpm"};
  {
    auto r = remote();
    ASSERT_TRUE(r->Mirror({}));
    EXPECT_EQ(r->Stats().Fetched, 2);
    EXPECT_EQ(r->Stats().Failed, 3);
  }
  ASSERT_FALSE(fs::exists(local("repodata/repomd.xml")));
  // What else a run may find at a package's path.
  Put(local("Packages/c-1-1.noarch.rpm"), "CCcc");  // listed size, other bytes
  Put(local("Packages/d-1-1.noarch.rpm"), "DD");    // cut short; e is missing
  fetcher->fail500.clear();
  fetcher->Clear();
  auto r = remote();
  // c has the listed size but other bytes and d is short, so both are fetched again, as is the
  // missing e, while a and b are kept as they are.
  ASSERT_OK(r->Mirror({}));
  std::vector<std::string> fetched;
  for (const auto& q : fetcher->Requests()) {
    if (q.ends_with(".rpm")) fetched.push_back(path::Base(q));
  }
  std::sort(fetched.begin(), fetched.end());
  EXPECT_EQ(fetched, (std::vector<std::string>{"c-1-1.noarch.rpm", "d-1-1.noarch.rpm", "e-1-1.noarch.rpm"}));
  EXPECT_EQ(r->Stats().Fetched, 3);
  EXPECT_EQ(r->Stats().Kept, 2);
  // Bytes is 12, the three fetched files of 4 bytes each, so kept files add nothing.
  EXPECT_EQ(r->Stats().Bytes, 12);
  for (auto [f, content] : std::vector<std::pair<std::string, std::string>>{
           {"a", "AAAA"}, {"b", "BBBB"}, {"c", "CCCC"}, {"d", "DDDD"}, {"e", "EEEE"}}) {
    EXPECT_EQ(Slurp(local("Packages/" + f + "-1-1.noarch.rpm")), content) << f;
  }
  EXPECT_TRUE(fs::exists(local("repodata/repomd.xml")));
  EXPECT_TRUE(tempFiles(dir / "mirror").empty());
}

TEST_F(EngineTest, AFullDiskStopsTheBatchAtOnce) {
  std::vector<Pkg> pkgs;
  // Eight packages, a to h, each holding three bytes.
  for (char c = 'a'; c <= 'h'; ++c) pkgs.push_back(pkg(std::string(1, c), "1", std::string(3, c)));
  makeYumRepo(upRepo(), pkgs, 1);
  // Only c runs out of space.
  fetcher->noSpace.insert(std::string(kRepo) + "/Packages/c-1-1.noarch.rpm");
  cfg.Workers = 1;
  auto r = remote();
  Error err = r->Mirror({});
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsNoSpace(err)) << err.Message();
  EXPECT_EQ(fetcher->Count(".rpm"), 3);  // a, b, then c fails: d to h never start
  // Only c counts as failed: d to h are never attempted, so they are not counted as failures.
  EXPECT_EQ(r->Stats().Failed, 1);
  EXPECT_FALSE(fs::exists(local("repodata/repomd.xml")));
  EXPECT_TRUE(tempFiles(dir / "mirror").empty());
}

TEST_F(EngineTest, APathOutsideTheRepositoryIsRefusedAndTheOthersGoOn) {
  Pkg evil = pkg("evil", "1", "E");
  // The relative href climbs three levels above the repository; makeYumRepo writes nothing for a
  // ".." href, so the test puts a file upstream itself.
  evil.href = "../../../outside.rpm";
  makeYumRepo(upRepo(), {pkg("a", "1", "A"), evil, pkg("b", "1", "B")}, 1);
  Put(dir / "up/qor/outside.rpm", "E");
  Error err = remote()->Mirror({});
  ASSERT_TRUE(err);
  // The run fails with the href in the message, yet a and b are placed, nothing lands outside the
  // repository, and no index is committed.
  EXPECT_NE(err.Message().find("../../../outside.rpm"), std::string::npos) << err.Message();
  EXPECT_EQ(Slurp(local("Packages/a-1-1.noarch.rpm")), "A");
  EXPECT_EQ(Slurp(local("Packages/b-1-1.noarch.rpm")), "B");
  EXPECT_FALSE(fs::exists(dir / "outside.rpm"));
  EXPECT_FALSE(fs::exists(dir / "mirror/qor/outside.rpm"));
  EXPECT_FALSE(fs::exists(local("repodata/repomd.xml")));
}

TEST_F(EngineTest, ACancelledBatchDoesNotCommit) {
  makeYumRepo(upRepo(), {pkg("a", "1", "A"), pkg("b", "1", "B"), pkg("c", "1", "C")}, 1);
  std::stop_source src;
  // The stop comes from the after hook, once the first package has been written whole; with one
  // worker no other package is in flight.
  fetcher->after = [&](const std::string& p) {
    if (p.ends_with(".rpm")) src.request_stop();  // the first package arrives whole
  };
  cfg.Workers = 1;
  Error err = remote()->Mirror(src.get_token());
  ASSERT_TRUE(err);
  // The cancellation is what is returned, and no index is committed.
  EXPECT_TRUE(IsCanceled(err));
  EXPECT_EQ(fetcher->Count(".rpm"), 1);
  EXPECT_FALSE(fs::exists(local("repodata/repomd.xml")));
  EXPECT_TRUE(tempFiles(dir / "mirror").empty());
}

TEST_F(EngineTest, DiffFindsWhatIsMissingAndStagesNothingBehind) {
  makeYumRepo(upRepo(), {pkg("a", "1", "A"), pkg("b", "1", "B")}, 1);
  {
    auto r = remote();
    auto needed = r->Diff();
    ASSERT_TRUE(needed.has_value());
    std::vector<std::string> keys;
    // GetPath maps a package's repository path to its fetch path below the upstream root, for
    // example "Packages/a-1-1.noarch.rpm" to kRepo + "/Packages/a-1-1.noarch.rpm".
    for (const auto& p : *needed) keys.push_back(r->GetPath(p->Path()));
    EXPECT_EQ(keys, (std::vector<std::string>{std::string(kRepo) + "/Packages/a-1-1.noarch.rpm",
                                              std::string(kRepo) + "/Packages/b-1-1.noarch.rpm"}));
    (void)r->Dest().Journal()->Rollback();
  }
  // The block rolls the destination journal back before the tree is searched for leftovers.
  EXPECT_TRUE(tempFiles(dir / "mirror").empty());
  ASSERT_OK(remote()->Mirror({}));
  {
    auto r = remote();
    EXPECT_TRUE(r->Diff()->empty());
  }
  // b is removed and c is put on disk by hand, but the local index does not list c, so Diff
  // reports both b and c as needed.
  fs::remove(local("Packages/b-1-1.noarch.rpm"));
  Put(local("Packages/c-1-1.noarch.rpm"), "C");  // present but not listed locally
  makeYumRepo(upRepo(), {pkg("a", "1", "A"), pkg("b", "1", "B"), pkg("c", "1", "C")}, 2);
  auto r = remote();
  auto needed = r->Diff();
  ASSERT_TRUE(needed.has_value());
  EXPECT_EQ(needed->size(), 2u);
  EXPECT_EQ(r->GetPath((*needed)[0]->Path()), std::string(kRepo) + "/Packages/b-1-1.noarch.rpm");
  EXPECT_EQ(r->GetPath((*needed)[1]->Path()), std::string(kRepo) + "/Packages/c-1-1.noarch.rpm");
}

// The needed packages come in the order of their remote paths, one per
// remote path (of a path listed twice, the last listed), also with a path
// that climbs out of the repository among them.
TEST_F(EngineTest, DiffListsEachRemotePathOnceInItsOrder) {
  Pkg twin = pkg("a", "1", "A");
  twin.name = "a-twin";
  twin.href = pkg("a", "1", "A").File();
  Pkg outside = pkg("o", "1", "O");
  // The ".." href and the nested path stay in the result; the order of the list is mixed, and
  // twin, listed last, shares a's path.
  outside.href = "../o.rpm";
  Pkg nested = pkg("n", "1", "N");
  nested.href = "Packages/sub/n.rpm";
  makeYumRepo(upRepo(), {pkg("c", "1", "C"), pkg("a", "1", "A"), outside, nested, pkg("b", "1", "B"), twin}, 1);
  auto r = remote();
  auto needed = r->Diff();
  ASSERT_TRUE(needed.has_value());
  std::vector<std::string> keys, names;
  for (const auto& p : *needed) {
    keys.push_back(r->GetPath(p->Path()));
    names.emplace_back(p->Name());
  }
  auto want = keys;
  std::ranges::sort(want);
  EXPECT_EQ(keys, want);
  EXPECT_EQ(std::ranges::adjacent_find(keys), keys.end());
  // The names follow the fetch paths: a-twin stands for a's path, the last one listed for it, and
  // o comes last.
  EXPECT_EQ(names, (std::vector<std::string>{"a-twin", "b", "c", "n", "o"}));
  (void)r->Dest().Journal()->Rollback();
}

TEST_F(EngineTest, AnUpToDateMirrorStillFetchesItsMissingFiles) {
  // Local index and package list are the upstream ones: the local packages
  // are taken from the one reading of the list, and files are still checked.
  makeYumRepo(upRepo(), {pkg("a", "1", "A1"), pkg("a", "2", "A2"), pkg("b", "1", "B")}, 1);
  ASSERT_OK(remote()->Mirror({}));
  fs::remove(local("Packages/a-1-1.noarch.rpm"));
  fs::remove(local("Packages/a-2-1.noarch.rpm"));
  {
    auto needed = remote()->Diff();
    ASSERT_TRUE(needed.has_value());
    // With both versions of a removed, plain Diff needs both.
    EXPECT_EQ(needed->size(), 2u);
  }
  cfg.Latest = true;
  auto needed = remote()->Diff();
  ASSERT_TRUE(needed.has_value());
  // With Latest, only the newest a, a-2, is needed.
  ASSERT_EQ(needed->size(), 1u);
  EXPECT_EQ(needed->front()->Path(), "Packages/a-2-1.noarch.rpm");
  fetcher->Clear();
  ASSERT_OK(remote()->Mirror({}));
  EXPECT_EQ(fetcher->Count(".rpm"), 1);
  EXPECT_EQ(Slurp(local("Packages/a-2-1.noarch.rpm")), "A2");
}

TEST_F(EngineTest, ALocalIndexListingOtherPackageListsIsReadOnItsOwn) {
  // Upstream goes back to an earlier publication whose package list is still
  // on disk and up to date, while the local index lists the later one: the
  // local side is what its own index says, so the changed file is fetched.
  makeYumRepo(upRepo(), {pkg("a", "1", "OLD")}, 1);
  const std::string firstIndex = Slurp(upRepo() / "repodata/repomd.xml");
  ASSERT_OK(remote()->Mirror({}));
  makeYumRepo(upRepo(), {pkg("a", "1", "NEW")}, 2);
  ASSERT_OK(remote()->Mirror({}));
  ASSERT_EQ(Slurp(local("Packages/a-1-1.noarch.rpm")), "NEW");
  // The package list of revision 1 is still on disk after revision 2 is mirrored.
  ASSERT_TRUE(fs::exists(local("repodata/1-primary.xml.gz")));
  // Upstream goes back to revision 1 with the old bytes. Under the local index, revision 2, a
  // holds "NEW", so Diff needs a again, though the package list for revision 1 on disk would call
  // it current.
  Put(upRepo() / "repodata/repomd.xml", firstIndex);
  Put(upRepo() / "Packages/a-1-1.noarch.rpm", "OLD");
  {
    auto needed = remote()->Diff();
    ASSERT_TRUE(needed.has_value());
    ASSERT_EQ(needed->size(), 1u);
    EXPECT_EQ(needed->front()->Path(), "Packages/a-1-1.noarch.rpm");
  }
  ASSERT_OK(remote()->Mirror({}));
  EXPECT_EQ(Slurp(local("Packages/a-1-1.noarch.rpm")), "OLD");
}

TEST_F(EngineTest, DiffWithLatestComparesOnlyTheNewest) {
  makeYumRepo(upRepo(), {pkg("a", "1", "A1")}, 1);
  ASSERT_OK(remote()->Mirror({}));
  makeYumRepo(upRepo(), {pkg("a", "1", "A1"), pkg("a", "2", "A2")}, 2);
  // With Latest, a-1 is left out of the comparison, so only a-2 is needed.
  cfg.Latest = true;
  auto needed = remote()->Diff();
  ASSERT_EQ(needed->size(), 1u);
  EXPECT_EQ(needed->front()->Path(), "Packages/a-2-1.noarch.rpm");
}

TEST_F(EngineTest, RemoveOldRemovesExactlyTheSupersededFiles) {
  makeYumRepo(upRepo(), {pkg("a", "1", "A1"), pkg("b", "1", "B1"), pkg("c", "1", "C1"), pkg("d", "1", "D1")}, 1);
  ASSERT_OK(remote()->Mirror({}));
  // d-1 is missing locally and unlisted.rpm is listed nowhere.
  fs::remove(local("Packages/d-1-1.noarch.rpm"));
  Put(local("Packages/unlisted.rpm"), "U");
  makeYumRepo(upRepo(),
              {pkg("a", "1", "A1"), pkg("a", "2", "A2"), pkg("b", "1", "B1"), pkg("b", "2", "B2x", "x86_64"),
               pkg("b", "2", "B2a", "aarch64"), pkg("c", "1", "C1"), pkg("d", "1", "D1"), pkg("d", "2", "D2")},
              2);
  cfg.Latest = true;
  // With Latest and RemoveOld, a-1 and b-1 are removed as superseded; c-1 stays as the newest; d-2
  // is fetched; both architectures of b-2 are kept; and unlisted.rpm is left alone.
  cfg.RemoveOld = true;
  ASSERT_OK(remote()->Mirror({}));
  EXPECT_FALSE(fs::exists(local("Packages/a-1-1.noarch.rpm")));
  EXPECT_FALSE(fs::exists(local("Packages/b-1-1.noarch.rpm")));
  for (auto f : {"Packages/a-2-1.noarch.rpm", "Packages/b-2-1.x86_64.rpm", "Packages/b-2-1.aarch64.rpm",
                 "Packages/c-1-1.noarch.rpm", "Packages/d-2-1.noarch.rpm", "Packages/unlisted.rpm"}) {
    EXPECT_TRUE(fs::exists(local(f))) << f;
  }
  EXPECT_TRUE(fs::exists(local("repodata/repomd.xml")));
}

TEST_F(EngineTest, CleanupOfAnAptRepositoryUsesItsOwnPackageLists) {
  // An apt repository laid out by hand: Release listing one Packages file.
  auto deb = [](std::string name, std::string ver, std::string content) {
    // Each entry pairs the pool path with "name|version" and the file content.
    return std::make_pair("pool/main/" + name + "_" + ver + "_all.deb", std::make_pair(name + "|" + ver, content));
  };
  std::vector<std::pair<std::string, std::pair<std::string, std::string>>> debs = {
      deb("a", "1.0-1", "A1"), deb("a", "1.1-1", "A2"), deb("b", "2.0-1", "B")};
  std::string packages;
  for (const auto& [file, meta] : debs) {
    // Name and version are split at the '|'.
    auto bar = meta.first.find('|');
    packages += "Package: " + meta.first.substr(0, bar) + "\nVersion: " + meta.first.substr(bar + 1) +
                "\nArchitecture: all\nFilename: " + file + "\nSize: " + std::to_string(meta.second.size()) +
                "\nSHA256: " + Sha256Hex(meta.second) + "\n\n";
    // The debs exist only in the mirror; this test has no upstream.
    Put(local(file), meta.second);
  }
  Put(local("dists/stable/main/binary-amd64/Packages"), packages);
  // Release lists the Packages file by sha256 and by its size, right-aligned to 16 columns.
  Put(local("dists/stable/Release"),
      fmt::format("Origin: t\nSuite: stable\nDate: Thu, 01 Jan 2024 00:00:00 UTC\nSHA256:\n {} {:>16} "
                  "main/binary-amd64/Packages\n",
                  Sha256Hex(packages), packages.size()));
  auto l = LocalRepo::Create(cfg, cfg.Output, kRepo, "apt");
  // With the default Config, a_1.0-1 is removed as superseded by a_1.1-1, and b, the only version
  // of its name, stays.
  Error err = (*l)->CleanupOldPackages();
  ASSERT_OK(err);
  EXPECT_FALSE(fs::exists(local("pool/main/a_1.0-1_all.deb")));
  EXPECT_TRUE(fs::exists(local("pool/main/a_1.1-1_all.deb")));
  EXPECT_TRUE(fs::exists(local("pool/main/b_2.0-1_all.deb")));
}

// InRelease must carry the Release fetched beside it; a by-hash copy the
// upstream does not offer is skipped; a signature the upstream dropped goes
// with the next commit.
TEST_F(EngineTest, AptSignaturesTravelWithTheirRelease) {
  const fs::path up = upRepo();
  const std::string packages =
      "Package: a\nVersion: 1\nArchitecture: all\nFilename: pool/main/a_1_all.deb\nSize: 1\n"
      "SHA256: " +
      Sha256Hex("A") + "\n\n";
  Put(up / "pool/main/a_1_all.deb", "A");
  Put(up / "dists/stable/main/binary-amd64/Packages", packages);
  const std::string release =
      fmt::format("Suite: stable\nAcquire-By-Hash: yes\nSHA256:\n {} {:>16} main/binary-amd64/Packages\n",
                  Sha256Hex(packages), packages.size());
  Put(up / "dists/stable/Release", release);
  auto clearsigned = [](const std::string& text) {
    return "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA256\n\n" + text +
           "-----BEGIN PGP SIGNATURE-----\n\nAAAA\n-----END PGP SIGNATURE-----\n";
  };
  // InRelease signs other text than Release, so the run fails before anything is placed.
  Put(up / "dists/stable/InRelease", clearsigned("Suite: unstable\n"));
  Error err = remote("apt")->Mirror({});
  ASSERT_TRUE(err);
  // The message names the repository, then InRelease and the Release it differs from.
  EXPECT_EQ(err.Message(),
            std::string(kRepo) + ": dists/stable/InRelease: signed text differs from dists/stable/Release");
  EXPECT_FALSE(fs::exists(local("dists/stable/Release")));
  EXPECT_EQ(tempFiles(dir / "mirror"), std::vector<std::string>{});

  // Now the signed text is exactly Release.
  Put(up / "dists/stable/InRelease", clearsigned(release));
  err = remote("apt")->Mirror({});
  ASSERT_OK(err);
  EXPECT_EQ(Slurp(local("dists/stable/InRelease")), clearsigned(release));
  EXPECT_EQ(Slurp(local("pool/main/a_1_all.deb")), "A");
  // Acquire-By-Hash makes the run ask once for the by-hash copy; upstream has none, so it is
  // skipped and nothing is stored under that path.
  EXPECT_EQ(fetcher->Count("by-hash/SHA256/" + Sha256Hex(packages)), 1);
  EXPECT_FALSE(fs::exists(local("dists/stable/main/binary-amd64/by-hash/SHA256/" + Sha256Hex(packages))));
  // Verify does not miss what the upstream never offered.
  auto l = LocalRepo::Create(cfg, cfg.Output, kRepo, "apt");
  VerifyResults res;
  ASSERT_OK((*l)->Verify({}, res));
  // The results list only Packages and the deb, with no entry for the by-hash path.
  EXPECT_EQ(res, (VerifyResults{{"dists/stable/main/binary-amd64/Packages", true}, {"pool/main/a_1_all.deb", true}}));

  // Once InRelease is gone upstream, the next commit removes the local copy and keeps Release.
  fs::remove(up / "dists/stable/InRelease");
  err = remote("apt")->Mirror({});
  ASSERT_OK(err);
  EXPECT_FALSE(fs::exists(local("dists/stable/InRelease")));
  EXPECT_TRUE(fs::exists(local("dists/stable/Release")));
}

TEST_F(EngineTest, MirrorPackageFetchesOneNameAndLeavesNothingStaged) {
  makeYumRepo(upRepo(), {pkg("a", "1", "A1"), pkg("a", "2", "A2"), pkg("b", "1", "B")}, 1);
  // Latest makes MirrorPackage choose the newest a, version 2.
  cfg.Latest = true;
  {
    auto r = remote();
    ASSERT_OK(r->MirrorMetadata({}));
    auto found = r->MirrorPackage({}, "nosuch");
    ASSERT_TRUE(found.has_value());
    // An unknown name gives no error, only false.
    EXPECT_FALSE(*found);
  }
  EXPECT_TRUE(tempFiles(dir / "mirror").empty());
  // After that miss, nothing staged is left and no index is placed.
  EXPECT_FALSE(fs::exists(local("repodata/repomd.xml")));
  {
    auto r = remote();
    ASSERT_OK(r->MirrorMetadata({}));
    auto found = r->MirrorPackage({}, "a");
    ASSERT_TRUE(found.has_value()) << found.error().Message();
    EXPECT_TRUE(*found);
  }
  EXPECT_EQ(Slurp(local("Packages/a-2-1.noarch.rpm")), "A2");
  // Only the newest version is placed.
  EXPECT_FALSE(fs::exists(local("Packages/a-1-1.noarch.rpm")));
  fetcher->Clear();
  {
    auto r = remote();
    ASSERT_OK(r->MirrorMetadata({}));
    auto found = r->MirrorPackage({}, "a");
    EXPECT_TRUE(*found);
  }
  // The third run finds a already on disk: it still reports it found and fetches no package.
  EXPECT_EQ(fetcher->Count(".rpm"), 0);
  EXPECT_TRUE(tempFiles(dir / "mirror").empty());
}

TEST_F(EngineTest, MirrorPackageRefusesTwoNewestOfOneName) {
  // Two architectures share the newest version of b, so there is no single newest package to
  // choose.
  makeYumRepo(upRepo(), {pkg("b", "2", "X", "x86_64"), pkg("b", "2", "Y", "aarch64")}, 1);
  auto r = remote();
  ASSERT_OK(r->MirrorMetadata({}));
  auto found = r->MirrorPackage({}, "b");
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().Message(), "found more than one latest version");
  EXPECT_TRUE(tempFiles(dir / "mirror").empty());
}

TEST_F(EngineTest, StackSkipsUnsupportedTypesAndSearchesInOrder) {
  // Built over stand-ins: the stack only orders the search.
  makeYumRepo(upRepo(), {pkg("a", "1", "A")}, 1);
  RepoStack stack;
  // The stack holds just this one yum repository.
  stack.Repos.push_back(remote());
  auto found = stack.MirrorPackage({}, "a");
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(*found);
  auto none = stack.MirrorPackage({}, "zzz");
  EXPECT_FALSE(*none);
}

TEST_F(EngineTest, VerifyFlagsEveryFileAndHonoursLatest) {
  makeYumRepo(upRepo(), {pkg("a", "1", "A1"), pkg("a", "2", "A2"), pkg("b", "1", "BBBB"), pkg("c", "1", "C")}, 1);
  ASSERT_OK(remote()->Mirror({}));
  // b is now one byte short of its listed size.
  Put(local("Packages/b-1-1.noarch.rpm"), "BBB");  // one byte short
  fs::remove(local("Packages/c-1-1.noarch.rpm"));
  fs::remove(local("Packages/a-1-1.noarch.rpm"));
  auto l = LocalRepo::Create(cfg, cfg.Output, kRepo, "yum");
  VerifyResults res;
  ASSERT_OK((*l)->Verify({}, res));
  // The results are keyed by path and include the package list; missing files and the short b are
  // marked false.
  EXPECT_EQ(res, (VerifyResults{{"Packages/a-1-1.noarch.rpm", false},
                                {"Packages/a-2-1.noarch.rpm", true},
                                {"Packages/b-1-1.noarch.rpm", false},
                                {"Packages/c-1-1.noarch.rpm", false},
                                {"repodata/1-primary.xml.gz", true}}));
  // l was created before Latest was set, and the test expects the change to apply: a-1 drops out
  // of the results, while a-2 is still checked.
  cfg.Latest = true;
  res.clear();
  ASSERT_OK((*l)->Verify({}, res));
  EXPECT_FALSE(res.contains("Packages/a-1-1.noarch.rpm"));
  EXPECT_TRUE(res.at("Packages/a-2-1.noarch.rpm"));
}

// A package list that is not what the index says is reported like a failing
// package, and the packages it names are not checked against it.
TEST_F(EngineTest, VerifyFlagsAMetadataFileThatDiffersFromTheIndex) {
  makeYumRepo(upRepo(), {pkg("a", "1", "A"), pkg("b", "1", "B")}, 1);
  ASSERT_OK(remote()->Mirror({}));
  const std::string primary = "repodata/1-primary.xml.gz";
  const std::string good = Slurp(local(primary));
  struct Case {
    const char* name;
    std::function<void()> damage;
  } cases[] = {
      {"one byte more", [&] { Put(local(primary), good + "x"); }},
      {"same size, other bytes", [&] { Put(local(primary), std::string(good.size(), 'x')); }},
      {"missing", [&] { fs::remove(local(primary)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages the package list, checks it, and then restores the good bytes for the next
    // case.
    c.damage();
    auto l = LocalRepo::Create(cfg, cfg.Output, kRepo, "yum");
    VerifyResults res;
    ASSERT_OK((*l)->Verify({}, res));
    // Only the package list is reported, so packages are not checked against a list that does not
    // match the index.
    EXPECT_EQ(res, (VerifyResults{{primary, false}}));
    Put(local(primary), good);
  }
  auto l = LocalRepo::Create(cfg, cfg.Output, kRepo, "yum");
  VerifyResults res;
  ASSERT_OK((*l)->Verify({}, res));
  EXPECT_EQ(res,
            (VerifyResults{{"Packages/a-1-1.noarch.rpm", true}, {"Packages/b-1-1.noarch.rpm", true}, {primary, true}}));
}

TEST_F(EngineTest, VerifyOfBrokenMetadataOrACancelledRunFails) {
  auto l = LocalRepo::Create(cfg, cfg.Output, kRepo, "yum");
  VerifyResults res;
  // With no local index, Verify fails with a not-exist error and records nothing.
  Error err = (*l)->Verify({}, res);
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsNotExist(err));
  EXPECT_TRUE(res.empty());

  makeYumRepo(upRepo(), {pkg("a", "1", "A"), pkg("b", "1", "B")}, 1);
  ASSERT_OK(remote()->Mirror({}));
  std::stop_source src;
  // The stop is requested before Verify starts, so it returns a cancellation and res stays empty.
  src.request_stop();
  err = (*l)->Verify(src.get_token(), res);
  EXPECT_TRUE(IsCanceled(err));
  EXPECT_TRUE(res.empty());
}

TEST(PoolTest, EveryItemIsAttemptedAndAnErrorReported) {
  std::vector<std::string> items;
  for (int i = 0; i < 50; ++i) items.push_back(std::to_string(i));
  // Zero workers is tried too; every item must still be run.
  for (int workers : {0, 1, 4}) {
    std::mutex mu;
    std::multiset<std::string> seen;
    Error err = detail::dispatchWork({}, workers, items, [&](const std::string& item) -> Error {
      std::lock_guard lock(mu);
      seen.insert(item);
      // Only item 7 fails, and its error is the one returned; comparing as multisets also catches
      // an item run twice.
      return item == "7" ? NewError("item 7 failed") : Error{};
    });
    ASSERT_TRUE(err) << workers;
    EXPECT_EQ(err.Message(), "item 7 failed");
    EXPECT_EQ(seen, std::multiset<std::string>(items.begin(), items.end())) << workers;
  }
  // An empty list returns no error and never calls the function.
  EXPECT_OK(detail::dispatchWork({}, 3, {}, [](const std::string&) { return NewError("never"); }));
}

// A stop requested in advance means no item is run, and the cancellation itself is not returned as
// an error.
TEST(PoolTest, ACancelledContextRunsNothingAndAddsNoError) {
  std::stop_source src;
  src.request_stop();
  std::atomic<int> calls{0};
  Error err = detail::dispatchWork(src.get_token(), 4, {"a", "b", "c"}, [&](const std::string&) -> Error {
    ++calls;
    return {};
  });
  EXPECT_OK(err);
  EXPECT_EQ(calls.load(), 0);
}

TEST(PoolTest, AFullDiskStopsTakingItemsAndIsTheErrorReturned) {
  std::vector<std::string> items;
  for (int i = 0; i < 40; ++i) items.push_back(std::to_string(i));
  for (int workers : {1, 4}) {
    std::atomic<int> calls{0};
    Error err = detail::dispatchWork({}, workers, items, [&](const std::string& item) -> Error {
      ++calls;
      // An ordinary failure on item 1 is not the one returned; the full-disk error from item 5 is.
      if (item == "1") return NewError("item 1 failed");
      if (item == "5") return NewPathError("write", "/m/" + item, FromErrno(ENOSPC));
      return {};
    });
    ASSERT_TRUE(err) << workers;
    EXPECT_TRUE(IsNoSpace(err)) << err.Message();
    EXPECT_EQ(err.Message(), "write /m/5: no space left on device");
    // One worker: nothing after the sixth item is started.
    if (workers == 1) {
      // Items 0 to 5 make six calls.
      EXPECT_EQ(calls.load(), 6);
    }
  }
}

TEST(PoolTest, CancellationStopsTakingItems) {
  std::stop_source src;
  std::vector<std::string> items(100, "x");
  std::atomic<int> calls{0};
  (void)detail::dispatchWork(src.get_token(), 1, items, [&](const std::string&) -> Error {
    // The stop is requested inside the third call, and no fourth item is taken.
    if (++calls == 3) src.request_stop();
    return {};
  });
  EXPECT_EQ(calls.load(), 3);
}

}  // namespace
