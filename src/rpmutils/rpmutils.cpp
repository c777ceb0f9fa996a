/*
 * Compares RPM version texts piece by piece: separator runs are skipped, "~" is handled before
 * anything else, then digit runs compare as numbers and letter runs as bytes. NEVRAcmp chains
 * Vercmp over epoch, version and release. The helper takeWhile cuts runs off the front of a
 * string_view in place, so each round of the loop shrinks both rests.
 */
#include "rpmutils/rpmutils.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace kavrel::rpmutils {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isSeparator(char c) {
  return !isDigit(c) && !isAlpha(c) && c != '~';
}

// Splits off the leading run of characters for which pred holds.
template <typename Pred>
std::string_view takeWhile(std::string_view& s, Pred pred) {
  // Cuts the run off s itself: with s "123abc" and isDigit it returns "123" and leaves s as "abc".
  std::size_t n = 0;
  while (n < s.size() && pred(s[n])) ++n;
  std::string_view head = s.substr(0, n);
  s.remove_prefix(n);
  return head;
}

int sign(int v) {
  // Maps any compare() result onto -1, 0 or 1.
  return (v > 0) - (v < 0);
}

}  // namespace

std::string NEVRA::String() const {
  return fmt::format("{}-{}:{}-{}.{}.rpm", Name, Epoch, Version, Release, Arch);
}

int Vercmp(std::string_view first, std::string_view second) {
  std::string_view a = first;
  std::string_view b = second;
  // The rests only shrink, so a line feed anywhere in either text ends the
  // comparison as a tie on the first round (the pattern "(.*)$" cannot
  // match across it).
  if (!a.empty() || !b.empty()) {
    if (a.find('\n') != std::string_view::npos || b.find('\n') != std::string_view::npos) return 0;
  }
  while (!a.empty() || !b.empty()) {
    const std::string_view sepA = takeWhile(a, isSeparator);
    const std::string_view sepB = takeWhile(b, isSeparator);
    // Separator runs of different lengths count as equal, so "1..2" ties with "1.2"; the loop then
    // looks again at what follows.
    if (!sepA.empty() || !sepB.empty()) continue;

    if (!a.empty() && a.front() == '~') {
      if (b.empty() || b.front() != '~') return -1;
      a.remove_prefix(1);
      b.remove_prefix(1);
      continue;
    }
    if (!b.empty() && b.front() == '~') return 1;
    // One side ran out and the other does not start with "~", so the checks after the loop decide:
    // "1.0" against "1" gives 1.
    if (a.empty() || b.empty()) break;

    int cmp = 0;
    if (isDigit(a.front())) {
      if (!isDigit(b.front())) return 1;
      std::string_view segA = takeWhile(a, isDigit);
      std::string_view segB = takeWhile(b, isDigit);
      // Leading zeros are dropped, so "007" ties with "7"; an all-zero run becomes empty, so "0"
      // ties with "00".
      segA.remove_prefix(std::min(segA.find_first_not_of('0'), segA.size()));
      segB.remove_prefix(std::min(segB.find_first_not_of('0'), segB.size()));
      // After stripping, the longer digit run is the bigger number: "10" against "9" gives 1
      // without comparing bytes.
      if (segA.size() != segB.size()) return segA.size() < segB.size() ? -1 : 1;
      cmp = segA.compare(segB);
    } else {
      // A letter run against a digit run is older.
      if (!isAlpha(b.front())) return -1;
      cmp = takeWhile(a, isAlpha).compare(takeWhile(b, isAlpha));
    }
    if (cmp != 0) return sign(cmp);
  }
  if (!a.empty()) return 1;
  if (!b.empty()) return -1;
  return 0;
}

int NEVRAcmp(const NEVRA& a, const NEVRA& b) {
  if (int c = Vercmp(a.Epoch, b.Epoch); c != 0) return c;
  if (int c = Vercmp(a.Version, b.Version); c != 0) return c;
  return Vercmp(a.Release, b.Release);
}

}  // namespace kavrel::rpmutils
