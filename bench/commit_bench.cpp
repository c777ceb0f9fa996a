// Cost of flushing staged files to storage before their rename: stages and
// commits N small files through the atomic file, synced and unsynced.
// Usage: commit_bench [folder] [count] (default: a fresh folder in /tmp, 500).

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "transaction/atomic/atomic.hpp"

namespace {

using namespace kavrel;
using Clock = std::chrono::steady_clock;

double run(const std::string& dir, int count, std::size_t size, transaction::atomic::Durability durability) {
  const std::string content(size, 'x');
  auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    auto f = transaction::atomic::Open(dir + "/f" + std::to_string(i), durability);
    if (!f || f->Write(std::span<const char>(content.data(), content.size())) || f->Commit()) return -1;
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / count;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : "";
  const int count = argc > 2 ? std::atoi(argv[2]) : 500;
  if (dir.empty()) {
    char tmpl[] = "/tmp/kavrel-commit-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    dir = tmpl;
  }
  using transaction::atomic::Durability;
  fmt::print("{} files per case in {}\n", count, dir);
  for (std::size_t size : {std::size_t{4096}, std::size_t{1 << 20}}) {
    const double unsynced = run(dir, count, size, Durability::Unsynced);
    const double synced = run(dir, count, size, Durability::Synced);
    fmt::print("{:>8} B files: unsynced {:.3f} ms/file, synced {:.3f} ms/file (+{:.3f} ms)\n", size, unsynced, synced,
               synced - unsynced);
  }
  if (argc <= 1) std::filesystem::remove_all(dir);
  return 0;
}
