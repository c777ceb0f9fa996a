/*
 * Tests StagedFile from atomic::Open. Open makes the parent folders and an owner-only hidden
 * temporary beside the final path. Writes stay invisible until Commit renames that temporary over
 * the final path, with a umask-based or chosen mode and an optional modification time. Abandon
 * deletes the temporary instead. Once a file is committed or abandoned, both calls return the
 * already-closed error that IsClosed recognises, while a failed rename leaves the file staged. The
 * leftover-name helpers and IsClosed's one-level unwrapping are checked on their own.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"

#include "temp_dir_test.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "transaction/atomic/atomic.hpp"

namespace kavrel::transaction::atomic {
namespace {

namespace fs = std::filesystem;
using kavrel::testing::Put;
using kavrel::testing::Slurp;

class AtomicFile : public kavrel::testing::TempDirTest {
 protected:
  // Sorted, so results can be compared with fixed vectors whatever order the directory lists them
  // in.
  std::vector<std::string> Entries(const fs::path& d) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Masks with 07777 to keep permission, setuid, setgid and sticky bits but drop the file-type
  // bits, so 0600 compares exactly.
  static unsigned Mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // Adapts a string to the span that Write takes.
  static Error WriteText(StagedFile& f, const std::string& text) {
    return f.Write(std::span<const char>(text.data(), text.size()));
  }
};

TEST_F(AtomicFile, OpenCreatesFoldersAndAnOwnerOnlyTemporaryBesideTheFinalPath) {
  auto f = Open(At("a/b/repomd.xml"));
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->FinalName(), At("a/b/repomd.xml"));
  const std::string name = fs::path(f->Name()).filename().string();
  // The temporary is "." plus the final base name, then ".kavrel-tmp." and a tag, and that shape
  // is what IsLeftoverName accepts.
  EXPECT_TRUE(name.starts_with(".repomd.xml.kavrel-tmp.")) << name;
  EXPECT_TRUE(IsLeftoverName(name)) << name;
  EXPECT_EQ(fs::path(f->Name()).parent_path(), dir / "a/b");
  // Owner-only while staged, whatever the umask.
  EXPECT_EQ(Mode(f->Name()), 0600u);
  EXPECT_FALSE(fs::exists(At("a/b/repomd.xml")));

  ASSERT_OK(f->Abandon());
  // Abandon removes only the temporary, never the folders Open created.
  EXPECT_TRUE(fs::is_directory(dir / "a/b")) << "folders stay after abandon";
  EXPECT_TRUE(Entries(dir / "a/b").empty());
}

TEST_F(AtomicFile, OpenOfABareNameUsesTheCurrentFolder) {
  auto cwd = fs::current_path();
  // The working folder is restored before any assertion, since a failing ASSERT would return and
  // leave the process inside the temporary folder.
  fs::current_path(dir);
  auto f = Open("repomd.xml");
  fs::current_path(cwd);
  ASSERT_TRUE(f);
  // A bare name has parent ".", so the temporary's path starts with "./".
  EXPECT_TRUE(f->Name().starts_with("./.repomd.xml.kavrel-tmp.")) << f->Name();
  EXPECT_EQ(Entries(dir).size(), 1u);
}

TEST_F(AtomicFile, OpenFailsWhenTheFolderCannotBeMade) {
  Put(At("plain"), "x");
  // "plain" is a regular file, so the folder "plain/sub" cannot be made, and the error names that
  // path.
  auto f = Open(At("plain/sub/file"));
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().Message().find("plain"), std::string::npos) << f.error().Message();
}

TEST_F(AtomicFile, CommitReplacesTheFinalFileWithOrdinaryPermissions) {
  Put(At("f"), "old");
  // With umask 022 the committed mode is 0666 & ~022 = 0644, not the temporary's 0600.
  const mode_t old = ::umask(022);
  auto f = Open(At("f"));
  ASSERT_TRUE(f);
  ASSERT_OK(WriteText(*f, "new content"));
  EXPECT_EQ(Slurp(At("f")), "old") << "nothing visible before commit";
  ASSERT_OK(f->Commit());
  ::umask(old);
  EXPECT_EQ(Slurp(At("f")), "new content");
  EXPECT_EQ(Mode(At("f")), 0644u);
  EXPECT_EQ(Entries(dir), std::vector<std::string>{"f"});
  EXPECT_TRUE(f->Done());
}

// A private document keeps its owner-only mode, a mirrored file its
// upstream's time, both through the one rename.
TEST_F(AtomicFile, CommitGivesTheChosenModeAndModificationTime) {
  auto f = Open(At("private.json"));
  ASSERT_TRUE(f);
  ASSERT_OK(WriteText(*f, "{}"));
  // The chosen mode overrides the umask-derived one, and the time is given in seconds since the
  // epoch.
  f->SetCommittedMode(0600);
  f->SetModTime(1700000000);
  ASSERT_OK(f->Commit());
  EXPECT_EQ(Mode(At("private.json")), 0600u);
  struct stat st {};
  ASSERT_EQ(::stat(At("private.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1700000000);
}

TEST_F(AtomicFile, ReadBackBeforeCommitAndCommitAfterClose) {
  auto f = Open(At("f"));
  ASSERT_TRUE(f);
  ASSERT_OK(WriteText(*f, "hello"));
  // Writing left the position at the end, so it must seek back before reading.
  ASSERT_TRUE(f->Seek(0, io::Whence::Start));
  char buf[16];
  auto n = f->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "hello");
  ASSERT_OK(f->Close());
  // A second Close reports already-closed, yet Commit still works on a closed file.
  EXPECT_TRUE(atomic::IsClosed(f->Close()));
  ASSERT_OK(f->Commit()) << "a closed file still commits";
  EXPECT_EQ(Slurp(At("f")), "hello");
}

TEST_F(AtomicFile, TwoOpensOfOnePathAreDistinctAndTheLastCommitWins) {
  auto a = Open(At("f"));
  auto b = Open(At("f"));
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->Name(), b->Name());
  ASSERT_OK(WriteText(*a, "a"));
  ASSERT_OK(WriteText(*b, "b"));
  ASSERT_OK(b->Commit());
  // Commit order decides, not open order: a committed last, so its text stays.
  ASSERT_OK(a->Commit());
  EXPECT_EQ(Slurp(At("f")), "a");
}

TEST_F(AtomicFile, FinishedFileRefusesCommitAndAbandon) {
  auto f = Open(At("f"));
  ASSERT_TRUE(f);
  ASSERT_OK(WriteText(*f, "kept"));
  ASSERT_OK(f->Commit());

  Error again = f->Commit();
  ASSERT_TRUE(again);
  // The message form is "<operation> <final path>: file already closed".
  EXPECT_EQ(again.Message(), "commit " + At("f") + ": file already closed");
  EXPECT_TRUE(atomic::IsClosed(again));
  Error abandon = f->Abandon();
  EXPECT_EQ(abandon.Message(), "abandon " + At("f") + ": file already closed");
  EXPECT_TRUE(atomic::IsClosed(abandon));
  EXPECT_EQ(Slurp(At("f")), "kept");

  auto g = Open(At("g"));
  ASSERT_TRUE(g);
  ASSERT_OK(g->Abandon());
  // After Abandon, Commit is refused too and no final file appears.
  EXPECT_TRUE(atomic::IsClosed(g->Commit()));
  EXPECT_FALSE(fs::exists(At("g")));
  EXPECT_EQ(Entries(dir), std::vector<std::string>{"f"});
}

TEST_F(AtomicFile, AbandonToleratesATemporaryDeletedBySomeoneElse) {
  auto f = Open(At("f"));
  ASSERT_TRUE(f);
  fs::remove(f->Name());
  // A missing temporary is not an error for Abandon.
  EXPECT_OK(f->Abandon());
}

TEST_F(AtomicFile, FailedRenameLeavesTheFileStagedForAbandon) {
  // A non-empty folder at the final path makes the rename fail.
  fs::create_directories(dir / "f" / "occupied");
  auto f = Open(At("f"));
  ASSERT_TRUE(f);
  Error err = f->Commit();
  ASSERT_TRUE(err);
  EXPECT_NE(err.as<LinkError>(), nullptr) << err.Message();
  EXPECT_FALSE(atomic::IsClosed(err));
  EXPECT_FALSE(f->Done());
  EXPECT_TRUE(fs::exists(f->Name()));
  ASSERT_OK(f->Abandon());
  EXPECT_EQ(Entries(dir), std::vector<std::string>{"f"});
}

TEST_F(AtomicFile, DestructorAbandonsAndNeverCommits) {
  std::string temp;
  {
    auto f = Open(At("f"));
    ASSERT_TRUE(f);
    ASSERT_OK(WriteText(*f, "lost"));
    // The moved-to object owns the temporary. Leaving the scope destroys it without committing,
    // which deletes the temporary.
    StagedFile moved = std::move(*f);
    temp = moved.Name();
  }
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_FALSE(fs::exists(At("f")));
  EXPECT_TRUE(Entries(dir).empty());
}

TEST_F(AtomicFile, UnsyncedDurabilityCommitsAlike) {
  // Unsynced durability changes no visible outcome here: the contents still land at commit.
  auto f = Open(At("f"), Durability::Unsynced);
  ASSERT_TRUE(f);
  ASSERT_OK(WriteText(*f, "x"));
  ASSERT_OK(f->Commit());
  EXPECT_EQ(Slurp(At("f")), "x");
}

TEST(AtomicLeftoverName, OnlyOurMarkedNamesAreLeftovers) {
  for (const auto kind : {Leftover::Staged, Leftover::Backup}) {
    // Each call gets a fresh RandomTag, so two names for one base differ but both keep the marker.
    const std::string name = LeftoverName("repomd.xml", RandomTag(), kind);
    EXPECT_TRUE(IsLeftoverName(name)) << name;
    EXPECT_NE(name, LeftoverName("repomd.xml", RandomTag(), kind)) << "tags differ";
  }
  // Names of mirrored files, administrators' backups and other programs'
  // hidden files are never ours.
  for (const char* other :
       {"snapshot.202401011", "repomd.xml.bak-20240101120000", "NOTES.1700000000", "a.rpm123456789", ".hidden",
        ".repomd.xml.swp", "repomd.xml.kavrel-tmp.0a1b", ".kavrel-tmp.0a1b", ".x.kavrel-tmp.", ".x.kavrel-tmp.XYZ",
        ".x.kavrel-old.0a1b.bak", ".kavrel.lock", ".kavrel-commit"}) {
    EXPECT_FALSE(IsLeftoverName(other)) << other;
  }
  // A name at the file system's limit keeps its marker.
  const std::string longName = LeftoverName(std::string(300, 'x'), RandomTag());
  EXPECT_LE(longName.size(), 255u);
  EXPECT_TRUE(IsLeftoverName(longName));
}

TEST(AtomicIsClosed, OnlyTheAlreadyClosedCondition) {
  EXPECT_FALSE(atomic::IsClosed(Error{}));
  EXPECT_FALSE(atomic::IsClosed(NewError("unrelated")));
  EXPECT_FALSE(atomic::IsClosed(NewPathError("open", "x", FromErrno(ENOENT))));
  EXPECT_TRUE(atomic::IsClosed(Closed()));
  EXPECT_TRUE(atomic::IsClosed(NewPathError("close", "x", Closed())));
  EXPECT_TRUE(atomic::IsClosed(NewLinkError("rename", "a", "b", Closed())));
  // IsClosed sees through one PathError or LinkError around Closed(), but not through a further
  // Wrap.
  EXPECT_FALSE(atomic::IsClosed(Wrap(NewPathError("close", "x", Closed()), "deeper"))) << "one level only";
}

}  // namespace
}  // namespace kavrel::transaction::atomic
