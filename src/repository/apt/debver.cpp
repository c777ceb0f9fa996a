// Debian version ordering. The runs of a version are scanned by hand: the
// two patterns involved ("leading digits", "leading non-digits") are simpler
// as loops than as regular expressions, and much faster.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

#include "repository/apt/apt.hpp"

namespace kavrel::repository::apt {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The rank of a byte inside a non-digit run: "~" below the end of the run
// (0), letters below everything else.
int debVerOrd(char c) {
  if (c == '~') return -1;
  if (isLetter(c)) return 1;
  return 2;
}

int sign(bool less) {
  return less ? -1 : 1;
}

// Removes and returns the leading run of s whose bytes are (or are not) digits.
std::string_view takeRun(std::string_view& s, bool digits) {
  std::size_t n = 0;
  while (n < s.size() && isDigit(s[n]) == digits) ++n;
  std::string_view run = s.substr(0, n);
  s.remove_prefix(n);
  return run;
}

// Compares and removes the leading non-digit runs of a and b.
int debVerNonNumeric(std::string_view& a, std::string_view& b) {
  std::string_view j = takeRun(a, false);
  std::string_view k = takeRun(b, false);
  const std::size_t n = std::min(j.size(), k.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (j[i] == k[i]) continue;
    const int cj = debVerOrd(j[i]);
    const int ck = debVerOrd(k[i]);
    if (cj != ck) return sign(cj < ck);
    return sign(static_cast<unsigned char>(j[i]) < static_cast<unsigned char>(k[i]));
  }
  if (j.size() > n) return j[n] == '~' ? -1 : 1;
  if (k.size() > n) return k[n] == '~' ? 1 : -1;
  return 0;
}

// Compares and removes the leading digit runs of a and b as numbers. The
// digits are compared as text (without leading zeros: the longer is larger,
// else the first difference decides), so runs of any length compare exactly.
int debVerNumeric(std::string_view& a, std::string_view& b) {
  std::string_view j = takeRun(a, true);
  std::string_view k = takeRun(b, true);
  j.remove_prefix(std::min(j.find_first_not_of('0'), j.size()));
  k.remove_prefix(std::min(k.find_first_not_of('0'), k.size()));
  if (j.size() != k.size()) return sign(j.size() < k.size());
  const int c = j.compare(k);
  return c == 0 ? 0 : sign(c < 0);
}

int comparePart(std::string_view a, std::string_view b) {
  while (!a.empty() || !b.empty()) {
    if (int r = debVerNonNumeric(a, b)) return r;
    if (int r = debVerNumeric(a, b)) return r;
  }
  return 0;
}

// The epoch before a version's first ":"; no number counts as 0, a number
// out of range as the nearest limit.
std::int64_t epochOf(std::string_view e) {
  std::string_view digits = e;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), isDigit)) return 0;
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return negative ? -v : v;
}

// Splits "upstream-revision" at the last "-"; no "-" means no revision.
std::pair<std::string_view, std::string_view> splitRevision(std::string_view v) {
  auto dash = v.rfind('-');
  if (dash == std::string_view::npos) return {v, {}};
  return {v.substr(0, dash), v.substr(dash + 1)};
}

}  // namespace

int DebVerCmp(std::string_view as, std::string_view bs) {
  const auto ca = as.find(':');
  const auto cb = bs.find(':');
  if (ca != std::string_view::npos || cb != std::string_view::npos) {
    const std::int64_t ea = ca == std::string_view::npos ? 0 : epochOf(as.substr(0, ca));
    const std::int64_t eb = cb == std::string_view::npos ? 0 : epochOf(bs.substr(0, cb));
    if (ea != eb) return sign(ea < eb);
    if (ca != std::string_view::npos) as.remove_prefix(ca + 1);
    if (cb != std::string_view::npos) bs.remove_prefix(cb + 1);
  }
  // The revision ranks only between equal upstream versions, so that
  // 1.0+dfsg-1 stays newer than 1.0-1, as Debian orders versions.
  const auto [upA, revA] = splitRevision(as);
  const auto [upB, revB] = splitRevision(bs);
  if (int r = comparePart(upA, upB)) return r;
  return comparePart(revA, revB);
}

}  // namespace kavrel::repository::apt
