// The placer over real temporary folders: files handed over reach their final
// paths (after a flush) by the time Wait returns, from any number of threads,
// and a file that cannot be placed is reported and stays staged.

#include <gtest/gtest.h>

#include "test_support.hpp"

#include "temp_dir_test.hpp"

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/file.hpp"
#include "transaction/placer/placer.hpp"

namespace kavrel::transaction::placer {
namespace {

namespace fs = std::filesystem;
using kavrel::testing::Slurp;

class PlacerTest : public kavrel::testing::TempDirTest {
 protected:
  // A staged file holding text.
  static std::shared_ptr<atomic::StagedFile> Staged(const std::string& name, const std::string& text) {
    auto f = atomic::Open(name);
    EXPECT_TRUE(f) << f.error().Message();
    auto file = std::make_shared<atomic::StagedFile>(std::move(*f));
    EXPECT_OK(file->Write(std::span<const char>(text.data(), text.size())));
    return file;
  }
  std::size_t EntryCount(const fs::path& d) const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(d), fs::directory_iterator()));
  }
};

TEST_F(PlacerTest, FilesFromSeveralThreadsAreAllPlacedByWait) {
  Placer placer;
  constexpr int perThread = 60;
  std::vector<std::jthread> writers;
  for (int t = 0; t < 2; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        const std::string name = At(fmt::format("t{}/p{}.rpm", t, i));
        EXPECT_OK(placer.Place(Staged(name, name)));
      }
    });
  }
  writers.clear();
  ASSERT_OK(placer.Wait());
  for (int t = 0; t < 2; ++t) {
    for (int i = 0; i < perThread; ++i) {
      const std::string name = At(fmt::format("t{}/p{}.rpm", t, i));
      EXPECT_EQ(Slurp(name), name);
    }
    EXPECT_EQ(EntryCount(dir / fmt::format("t{}", t)), static_cast<std::size_t>(perThread));  // no staged copy left
  }
  // The placer is reusable after a Wait.
  ASSERT_OK(placer.Place(Staged(At("late.rpm"), "L")));
  ASSERT_OK(placer.Wait());
  EXPECT_EQ(Slurp(At("late.rpm")), "L");
}

TEST_F(PlacerTest, TheDestructorWaitsForWhatWasHandedOver) {
  auto f = Staged(At("a.rpm"), "A");
  {
    Placer placer;
    ASSERT_OK(placer.Place(f));
  }
  EXPECT_TRUE(f->Done());
  EXPECT_EQ(Slurp(At("a.rpm")), "A");
}

TEST_F(PlacerTest, AFileThatCannotBePlacedIsReportedAndStaysStaged) {
  // A non-empty folder at the final path: the rename fails.
  fs::create_directories(dir / "busy.rpm" / "inside");
  std::mutex mu;
  std::vector<std::string> failed;
  Placer placer([&](const atomic::StagedFile& f, const Error&) {
    std::lock_guard lock(mu);
    failed.push_back(f.FinalName());
  });
  auto bad = Staged(At("busy.rpm"), "B");
  auto good = Staged(At("good.rpm"), "G");
  ASSERT_OK(placer.Place(bad));
  ASSERT_OK(placer.Place(good));
  Error err = placer.Wait();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("busy.rpm"), std::string::npos) << err.Message();
  EXPECT_EQ(failed, std::vector<std::string>{At("busy.rpm")});
  EXPECT_EQ(Slurp(At("good.rpm")), "G");
  EXPECT_FALSE(bad->Done());
  EXPECT_TRUE(fs::exists(bad->Name()));
  ASSERT_OK(bad->Abandon());
  EXPECT_FALSE(fs::exists(bad->Name()));
  EXPECT_TRUE(placer.Wait());  // the first failure stays reported
}

using SyncFileSystem = kavrel::testing::TempDirTest;

TEST_F(SyncFileSystem, FlushesAnExistingPathAndFailsForAMissingOne) {
  if (!os::CanSyncFileSystem()) GTEST_SKIP() << "no whole-file-system flush here";
  const std::string here = dir.string();
  EXPECT_OK(os::SyncFileSystem(here));
  Error err = os::SyncFileSystem(here + "/kavrel-no-such-path/x");
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsNotExist(err)) << err.Message();
  auto a = os::Lstat(here);
  auto b = os::Lstat(here + "/.");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->device, b->device);
  EXPECT_NE(a->device, 0u);
}

}  // namespace
}  // namespace kavrel::transaction::placer
