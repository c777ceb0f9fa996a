/*
 * Tests Journal, which gathers staged files (Create), staged removals and detached files, then
 * moves all staged work into place in Commit or deletes it in Rollback. Each of these logs a
 * started and a complete line. Commit checks every target before renaming anything and renames the
 * newest staging first, so the first-created file, such as an index, is published last. If a
 * rename fails part way, Commit puts back the kept copies of what it had replaced. A journal given
 * a record path finishes an interrupted commit described there before its first staging. The first
 * staging into a folder also sweeps that folder's marked leftovers.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"

#include "temp_dir_test.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "logsetup/logsetup.hpp"
#include "transaction/journal/journal.hpp"

namespace kavrel::transaction::journal {
namespace {

namespace fs = std::filesystem;
using kavrel::testing::Put;
using kavrel::testing::Slurp;

class JournalTest : public kavrel::testing::TempDirTest {
 protected:
  // Log output goes into a StringWriter with command debugging on, so the journal's lines can be
  // compared exactly. TearDown resets logging before the folder goes.
  void SetUp() override {
    TempDirTest::SetUp();
    logs = std::make_shared<io::StringWriter>();
    logsetup::SetupLoggingWithDroppedFile(logs, /*cmddebug=*/true, /*debug=*/false);
  }
  void TearDown() override {
    logsetup::ResetForTesting();
    TempDirTest::TearDown();
  }

  // Every file below dir, relative, sorted.
  std::vector<std::string> Tree() const {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.is_regular_file()) names.push_back(fs::relative(e.path(), dir).string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // Returns the journal's shared handle so tests can commit, abandon or inspect one file. Returns
  // nullptr if Create failed.
  std::shared_ptr<atomic::StagedFile> Stage(Journal& j, const std::string& rel, const std::string& text) {
    auto f = j.Create(At(rel));
    EXPECT_TRUE(f) << f.error().Message();
    if (!f) return nullptr;
    EXPECT_OK((*f)->Write(std::span<const char>(text.data(), text.size())));
    return *f;
  }

  std::shared_ptr<io::StringWriter> logs;
};

TEST_F(JournalTest, EmptyCommitAndRollbackLogTheirLines) {
  Journal j;
  EXPECT_OK(j.Commit());
  EXPECT_OK(j.Rollback());
  // Even with nothing staged, both operations log their start and complete lines.
  EXPECT_EQ(logs->out,
            "journal commit started\njournal commit complete\n"
            "journal rollback started\njournal rollback complete\n");
}

TEST_F(JournalTest, CommitMovesEverythingWithOrdinaryPermissions) {
  Put(At("repodata/repomd.xml"), "old index");
  // With umask 027 the committed mode is 0666 & ~027 = 0640.
  const mode_t old = ::umask(027);
  Journal j;
  Stage(j, "repodata/repomd.xml", "new index");
  Stage(j, "repodata/primary.xml.gz", "primary");
  Stage(j, "Packages/a.rpm", "a");
  EXPECT_EQ(Slurp(At("repodata/repomd.xml")), "old index");
  ASSERT_OK(j.Commit());
  ::umask(old);
  EXPECT_EQ(Tree(), (std::vector<std::string>{"Packages/a.rpm", "repodata/primary.xml.gz", "repodata/repomd.xml"}));
  EXPECT_EQ(Slurp(At("repodata/repomd.xml")), "new index");
  EXPECT_EQ(Slurp(At("Packages/a.rpm")), "a");
  struct stat st {};
  ASSERT_EQ(::stat(At("Packages/a.rpm").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Commit empties the table, so OpenTemp reports not-exist afterwards.
  EXPECT_TRUE(IsNotExist(j.OpenTemp(At("Packages/a.rpm")).error())) << "empty after commit";
}

TEST_F(JournalTest, RollbackLeavesTheOldFilesUntouched) {
  Put(At("repodata/repomd.xml"), "old index");
  Journal j;
  auto f = Stage(j, "repodata/repomd.xml", "new index");
  Stage(j, "Packages/b.rpm", "b");
  // Cleared so only rollback's own lines are searched.
  logs->out.clear();
  EXPECT_OK(j.Rollback());
  EXPECT_EQ(Tree(), std::vector<std::string>{"repodata/repomd.xml"});
  EXPECT_EQ(Slurp(At("repodata/repomd.xml")), "old index");
  // Rollback logs one "discarding <temporary>" line per staged file.
  EXPECT_NE(logs->out.find("discarding " + f->Name() + "\n"), std::string::npos) << logs->out;
  // After a rollback nothing is left to commit, and the old file stays.
  EXPECT_OK(j.Commit());
  EXPECT_EQ(Slurp(At("repodata/repomd.xml")), "old index");
}

TEST_F(JournalTest, AFolderInPlaceOfATargetStopsTheCommitBeforeAnyRename) {
  // Created index, blocked, last: committed newest first, so "last" would
  // move before "blocked" fails. Every target is checked first: nothing moves.
  Put(At("index"), "old index");
  // A non-empty folder at "blocked" makes its rename impossible, which the up-front check finds.
  fs::create_directories(dir / "blocked" / "occupied");
  Journal j;
  Stage(j, "index", "index");
  Stage(j, "blocked", "b");
  Stage(j, "last", "last");
  Error err = j.Commit();
  ASSERT_TRUE(err);
  EXPECT_NE(err.as<LinkError>(), nullptr) << err.Message();
  // The LinkError's New field names the final path that failed.
  EXPECT_EQ(err.as<LinkError>()->New, At("blocked"));
  EXPECT_EQ(Tree(), std::vector<std::string>{"index"});
  EXPECT_EQ(Slurp(At("index")), "old index");
  EXPECT_TRUE(fs::is_directory(dir / "blocked" / "occupied"));
  // A failed commit still empties the table and deletes the staged temporaries, as Tree shows.
  EXPECT_TRUE(IsNotExist(j.OpenTemp(At("index")).error())) << "table emptied";
}

TEST_F(JournalTest, ARenameFailingPartWayPutsBackWhatTheEarlierOnesReplaced) {
  // The staged copy of "b" turns into a folder after the checks: its rename
  // onto the file "b" fails after "c" and "gone" were done.
  Put(At("a"), "old a");
  Put(At("b"), "old b");
  Put(At("c"), "old c");
  Put(At("gone"), "old gone");
  // With a record path, the failed commit below must also leave no record behind.
  Journal j(At(".record"));
  Stage(j, "a", "new a");
  auto b = Stage(j, "b", "new b");
  ASSERT_OK(j.StageRemoval(At("gone")));
  Stage(j, "c", "new c");
  // b is prepared while its temporary is still a file, then the temporary is swapped for a
  // non-empty folder, so only the later rename fails.
  ASSERT_OK(b->Prepare());
  fs::path victim = b->Name();
  fs::remove(victim);
  fs::create_directories(victim / "x");
  Error err = j.Commit();
  ASSERT_TRUE(err);
  EXPECT_EQ(Slurp(At("a")), "old a");
  EXPECT_EQ(Slurp(At("c")), "old c");
  EXPECT_EQ(Slurp(At("gone")), "old gone");
  EXPECT_EQ(Slurp(At("b")), "old b");
  // After putting back a, c and gone, the record is removed.
  EXPECT_FALSE(fs::exists(At(".record")));
  fs::remove_all(victim);
  EXPECT_EQ(Tree(), (std::vector<std::string>{"a", "b", "c", "gone"})) << "no kept copy or staged file remains";
}

TEST_F(JournalTest, RecoverFinishesACommitFromItsRecord) {
  // What a process killed after the first of three moves leaves: the record,
  // one file moved, two staged (one a removal), and a kept copy.
  Put(At("repo/new1"), "moved already");
  // Names in the marked leftover forms, as a killed commit leaves them.
  Put(At("repo/.idx.kavrel-tmp.0a"), "new index");
  Put(At("repo/.p.kavrel-tmp.0b"), "new p");
  Put(At("repo/idx"), "old index");
  Put(At("repo/.idx.kavrel-old.0c"), "old index");
  Put(At("repo/stale.asc"), "old signature");
  // Paths are relative to the record's folder. An empty staged entry means a removal (stale.asc),
  // and backup names the kept copy of the old file. new1's staged file is already gone because it
  // was moved.
  Put(At("repo/.kavrel-commit"), R"({"moves":[{"final":"new1","staged":".new1.kavrel-tmp.09","backup":""},)"
                                 R"({"final":"p","staged":".p.kavrel-tmp.0b","backup":""},)"
                                 R"({"final":"stale.asc","staged":"","backup":""},)"
                                 R"({"final":"idx","staged":".idx.kavrel-tmp.0a","backup":".idx.kavrel-old.0c"}]})");
  Journal j(At("repo/.kavrel-commit"));
  Stage(j, "repo/other", "x");  // staging first finishes the commit
  // Recovery happened during staging, before any Commit.
  EXPECT_EQ(Slurp(At("repo/idx")), "new index");
  EXPECT_EQ(Slurp(At("repo/p")), "new p");
  ASSERT_OK(j.Commit());
  EXPECT_EQ(Tree(), (std::vector<std::string>{"repo/idx", "repo/new1", "repo/other", "repo/p"}));
}

TEST_F(JournalTest, CommitMovesTheFirstCreatedFileLast) {
  // With the index staged first and a later file blocked, the index must not
  // appear: nothing naming missing files is ever published.
  fs::create_directories(dir / "pkg" / "occupied");
  Journal j;
  Stage(j, "repomd.xml", "index");
  Stage(j, "pkg", "p");
  // ASSERT_TRUE on an Error means it failed. Because pkg is blocked, nothing is renamed, so the
  // index never appears.
  ASSERT_TRUE(j.Commit());
  EXPECT_TRUE(Tree().empty());
}

TEST_F(JournalTest, CreatingTheSameNameTwiceKeepsTheSecond) {
  Journal j;
  auto first = Stage(j, "f", "first");
  const std::string firstTemp = first->Name();
  Stage(j, "f", "second");
  EXPECT_FALSE(fs::exists(firstTemp)) << "the first temporary is deleted at once";
  ASSERT_OK(j.Commit());
  EXPECT_EQ(Slurp(At("f")), "second");
  EXPECT_EQ(Tree(), std::vector<std::string>{"f"});
}

TEST_F(JournalTest, StagingIntoAFolderClearsOnlyOurLeftovers) {
  // Left by a process killed before its commit, and names of others that
  // only look alike: mirrored files, administrators' backups, hidden files.
  const std::vector<std::string> others = {"p/a.rpm123456789",   "p/snapshot.202401011",
                                           "p/NOTES.1700000000", "p/repomd.xml.bak-20240101120000",
                                           "p/.hidden",          "p/.a.rpm.swp"};
  for (const auto& rel : others) Put(At(rel), "keep");
  // Both marker kinds, kavrel-tmp and kavrel-old, are swept.
  Put(At("p/.a.rpm.kavrel-tmp.0123abcd"), "stale");
  Put(At("p/.gone.xml.gz.kavrel-old.42"), "stale");
  Put(At("q/.a.rpm.kavrel-tmp.0123abcd"), "not swept: nothing staged there");
  // The second run stages into p again, so the first run's committed files and the look-alikes
  // must survive another sweep.
  for (int run = 0; run < 2; ++run) {
    Journal j;
    Stage(j, "p/a.rpm", "new");
    auto c = Stage(j, "p/c.rpm", "mine");
    Stage(j, "p/d.rpm", "mine too");  // the folder is swept once: c.rpm's staged copy stays
    EXPECT_TRUE(fs::exists(c->Name()));
    ASSERT_OK(j.Commit());
  }
  auto want = others;
  // q keeps its leftover because nothing was staged there.
  for (const char* rel : {"p/a.rpm", "p/c.rpm", "p/d.rpm", "q/.a.rpm.kavrel-tmp.0123abcd"}) want.push_back(rel);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Tree(), want);
}

// An unstaged file or removal leaves its final path as it is and the rest
// of the commit goes on.
TEST_F(JournalTest, UnstagedFilesAndRemovalsLeaveTheirFinalPaths) {
  Put(At("repodata/repomd.xml"), "index in place");
  Put(At("repodata/repomd.xml.asc"), "signature in place");
  Journal j;
  Stage(j, "repodata/repomd.xml", "index in place");
  ASSERT_OK(j.StageRemoval(At("repodata/repomd.xml.asc")));
  Stage(j, "repodata/new.xml.gz", "new");
  // Unstage drops both the staged file and the staged removal. A name never staged is ignored.
  j.Unstage(At("repodata/repomd.xml"));
  j.Unstage(At("repodata/repomd.xml.asc"));
  j.Unstage(At("repodata/never-staged"));
  // Unstaged names are gone from the table at once.
  EXPECT_TRUE(IsNotExist(j.OpenTemp(At("repodata/repomd.xml")).error()));
  ASSERT_OK(j.Commit());
  EXPECT_EQ(Tree(),
            (std::vector<std::string>{"repodata/new.xml.gz", "repodata/repomd.xml", "repodata/repomd.xml.asc"}));
  EXPECT_EQ(Slurp(At("repodata/repomd.xml.asc")), "signature in place");
}

TEST_F(JournalTest, OpenTempReadsTheStagedContentFromTheStart) {
  Journal j;
  Stage(j, "f", "staged bytes");
  for (int round = 0; round < 2; ++round) {
    auto r = j.OpenTemp(At("f"));
    ASSERT_TRUE(r) << r.error().Message();
    // Each OpenTemp starts at the beginning, so a second round reads the same bytes.
    auto all = io::ReadAll(**r);
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, "staged bytes");
  }
  auto missing = j.OpenTemp(At("never"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  // The message form is "open-temp <path>: no such file or directory".
  EXPECT_EQ(missing.error().Message(), "open-temp " + At("never") + ": no such file or directory");
  ASSERT_OK(j.Rollback());
  EXPECT_TRUE(IsNotExist(j.OpenTemp(At("f")).error()));
}

TEST_F(JournalTest, FilesFinishedByTheirCallerAreDone) {
  Journal j;
  auto committed = Stage(j, "committed", "mine");
  auto abandoned = Stage(j, "abandoned", "gone");
  Stage(j, "staged", "staged");
  // Files the caller committed or abandoned itself are skipped by the journal's later Rollback or
  // Commit.
  ASSERT_OK(committed->Commit());
  ASSERT_OK(abandoned->Abandon());
  ASSERT_OK(j.Rollback());
  EXPECT_EQ(Tree(), std::vector<std::string>{"committed"}) << "rollback leaves a committed file";

  // The same journal is used again after a rollback.
  auto again = Stage(j, "committed", "second");
  auto gone = Stage(j, "abandoned2", "x");
  ASSERT_OK(again->Commit());
  ASSERT_OK(gone->Abandon());
  ASSERT_OK(j.Commit());
  EXPECT_EQ(Tree(), std::vector<std::string>{"committed"});
  EXPECT_EQ(Slurp(At("committed")), "second");
}

// A detached file is its caller's: the journal neither commits nor
// discards it, drops what was staged under its name, and a detached file
// nobody committed goes with its last reference.
TEST_F(JournalTest, DetachedFilesAreTheirCallersOwn) {
  Put(At("gone"), "in place");
  Journal j;
  Stage(j, "p/a.rpm", "staged under the same name");
  ASSERT_OK(j.StageRemoval(At("gone")));
  // CreateDetached drops the staged a.rpm and, below, the staged removal of "gone".
  auto placed = j.CreateDetached(At("p/a.rpm"));
  ASSERT_TRUE(placed) << placed.error().Message();
  ASSERT_OK((*placed)->Write(std::span<const char>("mine", 4)));
  auto removedTarget = j.CreateDetached(At("gone"));
  ASSERT_TRUE(removedTarget);
  ASSERT_OK((*removedTarget)->Write(std::span<const char>("new", 3)));
  {
    // Released at the end of this scope before any commit, so its temporary goes away with it.
    auto dropped = j.CreateDetached(At("p/dropped.rpm"));
    ASSERT_TRUE(dropped);
    ASSERT_OK((*dropped)->Write(std::span<const char>("x", 1)));
  }
  auto pending = j.CreateDetached(At("p/pending.rpm"));
  ASSERT_TRUE(pending);
  ASSERT_OK((*placed)->Commit());
  ASSERT_OK((*removedTarget)->Commit());
  ASSERT_OK(j.Rollback());
  EXPECT_TRUE(fs::exists((*pending)->Name())) << "a rollback leaves a detached file to its caller";
  // Dropping the last reference deletes pending's temporary, so Tree no longer shows it.
  pending->reset();
  EXPECT_EQ(Tree(), (std::vector<std::string>{"gone", "p/a.rpm"}));
  EXPECT_EQ(Slurp(At("p/a.rpm")), "mine");

  Stage(j, "index", "index");
  auto late = j.CreateDetached(At("p/b.rpm"));
  ASSERT_TRUE(late);
  ASSERT_OK((*late)->Commit());
  ASSERT_OK(j.Commit());
  EXPECT_EQ(Tree(), (std::vector<std::string>{"gone", "index", "p/a.rpm", "p/b.rpm"}));
  EXPECT_EQ(Slurp(At("gone")), "new") << "the staged removal was dropped with the name";
}

TEST_F(JournalTest, RollbackIfAndCommitOrRollback) {
  Journal j;
  Stage(j, "a", "a");
  logs->out.clear();
  // An empty error does nothing, not even a log line.
  j.RollbackIf(Error{});
  EXPECT_EQ(logs->out, "");
  EXPECT_EQ(Tree().size(), 1u) << "the staged temporary is still there";

  j.RollbackIf(NewError("boom"));
  EXPECT_TRUE(Tree().empty());

  Stage(j, "b", "b");
  // Rolls back on a non-empty error and returns that same error. With an empty one it commits.
  Error err = j.CommitOrRollback(NewError("failed run"));
  EXPECT_EQ(err.Message(), "failed run");
  EXPECT_TRUE(Tree().empty());

  Stage(j, "c", "c");
  EXPECT_OK(j.CommitOrRollback(Error{}));
  EXPECT_EQ(Tree(), std::vector<std::string>{"c"});
}

TEST_F(JournalTest, ConcurrentCreatesAllCommit) {
  Journal j;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 25;
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < kThreads; ++t) {
      // Four threads call Create together, and the jthreads join at the end of the scope, before
      // Commit.
      workers.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          const std::string text = std::to_string(t) + "-" + std::to_string(i);
          auto f = j.Create(At("p/" + text));
          ASSERT_TRUE(f);
          ASSERT_OK((*f)->Write(std::span<const char>(text.data(), text.size())));
        }
      });
    }
  }
  ASSERT_OK(j.Commit());
  auto tree = Tree();
  // 4 threads times 25 files gives 100 final files.
  ASSERT_EQ(tree.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(Slurp(At("p/3-24")), "3-24");
}

TEST_F(JournalTest, DestroyingAJournalDiscardsWhatIsStaged) {
  {
    // Destroying the journal discards its staged files, so nothing remains.
    auto j = std::make_unique<Journal>();
    Stage(*j, "a", "a");
  }
  EXPECT_TRUE(Tree().empty());
}

}  // namespace
}  // namespace kavrel::transaction::journal
