#include "mirror/pool.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <thread>
#include <utility>

namespace kavrel::mirror {

Error detail::dispatchWork(std::stop_token st, int poolsize, const std::vector<std::string>& items,
                           const dispatchFunc& callable) {
  return dispatchWork(std::move(st), poolsize, items.size(), [&](std::size_t i) { return callable(items[i]); });
}

Error detail::dispatchWork(std::stop_token st, int poolsize, std::size_t count, const dispatchIndexFunc& callable) {
  // The front end refuses a smaller --workers; a pool without a worker
  // would report success having done nothing.
  // No more threads than items: each would only find the queue empty.
  const auto workers = std::min(static_cast<std::size_t>(std::max(poolsize, 1)), count);
  // The batch stops with the run, or on its own at the first full disk.
  std::stop_source batch;
  std::stop_callback chained(st, [&batch] { batch.request_stop(); });
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::vector<Error> reports;  // in the order the workers end
  Error noSpace;               // the first full-disk failure
  reports.reserve(workers);
  {
    std::vector<std::jthread> pool;
    pool.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) {
      pool.emplace_back([&] {
        Error last;
        for (;;) {
          const std::size_t i = next.fetch_add(1);
          if (i >= count) break;
          if (batch.stop_requested()) break;
          Error err = callable(i);
          if (!err) continue;
          if (IsNoSpace(err)) {
            std::lock_guard lock(mu);
            if (!noSpace) noSpace = err;
            batch.request_stop();
          }
          last = std::move(err);
        }
        std::lock_guard lock(mu);
        reports.push_back(std::move(last));
      });
    }
  }
  if (noSpace) return noSpace;
  for (auto& r : reports) {
    if (r) return r;
  }
  return {};
}

}  // namespace kavrel::mirror
