// Sorts 100,000 NEVRA records of a realistic mix of versions.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "rpmutils/rpmutils.hpp"

// Builds n NEVRA records from a fixed seed: names come from 5000 choices, so many share one; about
// one in ten has epoch 1 and about one in seven has a "~rc1" version. It then times one sort.
int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  std::mt19937 rng(42);
  std::vector<kavrel::rpmutils::NEVRA> items;
  items.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    items.push_back({fmt::format("pkg{}", rng() % 5000), rng() % 10 == 0 ? "1" : "0",
                     fmt::format("{}.{}.{}{}", rng() % 5, rng() % 30, rng() % 200, rng() % 7 == 0 ? "~rc1" : ""),
                     fmt::format("{}.el{}_{}", rng() % 50, 7 + rng() % 3, rng() % 10), "x86_64"});
  }
  auto older = [](const kavrel::rpmutils::NEVRA& x, const kavrel::rpmutils::NEVRA& y) {
    return kavrel::rpmutils::NEVRAcmp(x, y) < 0;
  };
  const auto t0 = std::chrono::steady_clock::now();
  // A stable sort keeps records that compare equal in the order they were generated.
  std::stable_sort(items.begin(), items.end(), older);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Checks that no neighbour pair is out of order, so an inconsistent comparator exits with 1
  // instead of printing a time.
  for (std::size_t i = 1; i < items.size(); ++i) {
    if (older(items[i], items[i - 1])) return 1;
  }
  fmt::print("sorted {} NEVRA records in {:.3f} s\n", items.size(), secs);
  return 0;
}
