// Repository path grammar: each input line parsed, matched against filters
// made of the other lines, and the list sorted.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_input.hpp"
#include "repositorypath/repositorypath.hpp"

namespace rp = kavrel::repositorypath;

// When no newline is left, the rest is the last line and the loop ends; otherwise the newline is
// dropped too, so "a\n" yields the single line "a", while "a\n\nb" yields an empty middle line.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto chars = kavrel::fuzz::Chars(data, size);
  std::string_view text(chars.data(), chars.size());
  rp::PathList list;
  std::vector<rp::FilterPtr> filters;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    auto r = rp::Parse(line);
    // Every line must parse, carry a platform and keep its exact text in Path; anything else traps
    // as a finding.
    if (!r || !r->Platform || r->Path != line) __builtin_trap();
    list.push_back(std::move(r));
    filters.push_back(rp::MakeFilter(std::string(line)));
  }
  rp::FilterList slice(filters);
  for (const auto& r : list) {
    slice.MatchRepositoryPath(*r);
    slice.MatchString(r->Type);
  }
  rp::Sort(list);
  // After Sort, no element may be Less than its predecessor, so the whole list is in nondecreasing
  // order.
  for (std::size_t i = 1; i < list.size(); ++i) {
    if (rp::Less(*list[i], *list[i - 1])) __builtin_trap();
  }
  return 0;
}
