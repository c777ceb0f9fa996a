#pragma once
// The worker pool shared by package transfer and local verification.

#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace kavrel::mirror {

// The work done for one item; an error marks the item failed.
using dispatchFunc = std::function<Error(const std::string& item)>;
// The same for the item at an index of the caller's own list.
using dispatchIndexFunc = std::function<Error(std::size_t index)>;

// Runs callable on every item, in list order, on poolsize threads (at least
// one). A failing item never stops the others, except when it failed for a
// full disk (IsNoSpace): then no further item is started, since every one
// would fail the same way, and that error is returned. Once st is stopped,
// workers take no further item either. Otherwise returns the last error of
// the first worker to end with one, or success; cancellation itself adds no
// error. Items already running are always waited for.
namespace detail {
Error dispatchWork(std::stop_token st, int poolsize, const std::vector<std::string>& items,
                   const dispatchFunc& callable);
// As above over the indexes 0 to count - 1, for a caller that keeps its
// items in a list of its own instead of copying their names.
Error dispatchWork(std::stop_token st, int poolsize, std::size_t count, const dispatchIndexFunc& callable);
}  // namespace detail

}  // namespace kavrel::mirror
