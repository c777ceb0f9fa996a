/*
 * Implements the control-file reader declared alongside. LineReader pulls chunks from an
 * io::Reader into one buffer and hands out lines as views into it. Parser::parse walks those
 * lines, maps each key to a field index through the record's schema (cached per schema), and
 * passes values to the destination's Store or Extend, which convert them with ParseBool, ParseInt,
 * ParseUint or ParseTime. lineno_ and the key cache live in the Parser and carry over from one
 * record to the next of the same stream.
 */
#include "repository/apt/deb822/deb822.hpp"

#include <array>
#include <charconv>
#include <cstring>

namespace kavrel::repository::apt::deb822 {

namespace {

// The buffer holds MaxLineLength + 2 + readChunk bytes: a longest line with its "\r\n", plus room
// for one more read.
constexpr std::size_t readChunk = std::size_t{64} * 1024;
// Keys come from the input, so the cache of their field indexes is bounded.
constexpr std::size_t maxCachedKeys = 256;

bool isAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}
char toLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
char toUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  return trimRight(s);
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (toLower(a[i]) != toLower(b[i])) return false;
  }
  return true;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isAsciiDigit(c)) return false;
  }
  return true;
}

int digitsValue(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// Index 0..n-1 of s in names, or -1.
template <std::size_t N>
int indexOf(const std::array<std::string_view, N>& names, std::string_view s) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == s) return static_cast<int>(i);
  }
  return -1;
}

// Only the spelling of the weekday is checked; ParseTime never compares it with the date.
constexpr std::array<std::string_view, 7> weekdays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Offset east of UTC from "+hhmm"/"-hhmm", or from a zone abbreviation (UTC).
std::optional<std::chrono::seconds> zoneOffset(std::string_view z, bool numeric) {
  using namespace std::chrono;
  // Any run of ASCII letters is taken as a zone name and gives offset 0.
  if (!numeric) {
    if (z.empty()) return std::nullopt;
    for (char c : z) {
      if (!isAsciiLetter(c)) return std::nullopt;
    }
    return seconds{0};
  }
  // "+0130" gives hh 1 and mm 30, so 5400 seconds; the caller has already checked that z[0] is '+'
  // or '-'.
  if (z.size() != 5 || !allDigits(z.substr(1))) return std::nullopt;
  int hh = digitsValue(z.substr(1, 2));
  int mm = digitsValue(z.substr(3, 2));
  if (hh > 23 || mm > 59) return std::nullopt;
  seconds off = hours{hh} + minutes{mm};
  return z[0] == '-' ? -off : off;
}

// Every single space splits, so "a  b" gives "a", "" and "b"; a date with doubled spaces then has
// the wrong part count.
std::vector<std::string_view> splitSpaces(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    auto pos = s.find(' ');
    out.push_back(s.substr(0, pos));
    if (pos == std::string_view::npos) return out;
    s.remove_prefix(pos + 1);
  }
}

}  // namespace

// Word starts come from the original character, so "Installed-Size" gives "Installed_Size" and
// "MD5Sum" gives "Md5sum", because a digit does not start a word.
std::string MappedName(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  bool wordStart = true;
  for (char c : key) {
    char l = toLower(c);
    out += wordStart ? toUpper(l) : l;
    wordStart = !(isAsciiLetter(c) || isAsciiDigit(c) || c == '_');
    if (c == '-') out.back() = '_';
  }
  return out;
}

FieldIndex::FieldIndex(std::vector<std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) byName_.emplace(names[i], static_cast<int>(i));
}

// "Acquire-By-Hash" maps to "Acquire_By_Hash" and squeezes to "AcquireByHash". If a schema has
// both names, neither is chosen.
int FieldIndex::Find(std::string_view key) const {
  std::string mapped = MappedName(key);
  auto exact = byName_.find(mapped);
  std::string squeezed;
  squeezed.reserve(mapped.size());
  for (char c : mapped) {
    if (c != '_') squeezed += c;
  }
  // Without any "_" the squeezed name equals the mapped one, so only the exact lookup counts.
  if (squeezed == mapped) return exact == byName_.end() ? -1 : exact->second;
  auto loose = byName_.find(squeezed);
  if (exact != byName_.end() && loose != byName_.end()) return -1;  // ambiguous
  if (exact != byName_.end()) return exact->second;
  if (loose != byName_.end()) return loose->second;
  return -1;
}

// y, yes, n and no match in any case. The other spellings must match exactly, so "TRUE" is true
// but "tRUE" fails.
Result<bool> ParseBool(std::string_view s) {
  if (equalFold(s, "y") || equalFold(s, "yes")) return true;
  if (equalFold(s, "n") || equalFold(s, "no")) return false;
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return Fail(Errorf("invalid boolean: \"{}\"", s));
}

// A lone "+" or "-" leaves no digits and fails as invalid. "-9223372036854775808" is allowed
// through a magnitude one above the int64 maximum.
Result<std::int64_t> ParseInt(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (!allDigits(digits)) return Fail(Errorf("invalid integer: \"{}\"", s));
  // Parse the magnitude unsigned so that the most negative value fits.
  std::uint64_t mag = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
  constexpr auto maxPos = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (ec == std::errc::result_out_of_range || mag > maxPos + (negative ? 1 : 0)) {
    return Fail(Errorf("integer out of range: \"{}\"", s));
  }
  // Negating max+1 as int64 would overflow, so the minimum is returned directly.
  if (negative) return mag == maxPos + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(mag);
  return static_cast<std::int64_t>(mag);
}

// A sign is rejected, so "+5" fails.
Result<std::uint64_t> ParseUint(std::string_view s) {
  if (!allDigits(s)) return Fail(Errorf("invalid unsigned integer: \"{}\"", s));
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return Fail(Errorf("integer out of range: \"{}\"", s));
  return v;
}

// "Sat, 07 Dec 2019 10:15:00 +0100" has six parts and gives 09:15:00 UTC. The day must have two
// digits and the hour one or two. ymd.ok() rejects dates such as "31 Feb".
Result<std::chrono::sys_seconds> ParseTime(std::string_view s) {
  using namespace std::chrono;
  auto bad = [&] { return Fail(Errorf("invalid date: \"{}\"", s)); };
  auto parts = splitSpaces(s);
  if (parts.size() != 6) return bad();
  const std::string_view zone = parts[5];
  const bool numeric = !zone.empty() && (zone.front() == '+' || zone.front() == '-');

  std::string_view wd = parts[0];
  if (wd.size() != 4 || wd.back() != ',' || indexOf(weekdays, wd.substr(0, 3)) < 0) return bad();
  if (parts[1].size() != 2 || !allDigits(parts[1])) return bad();
  int mon = indexOf(months, parts[2]);
  if (mon < 0) return bad();
  if (parts[3].size() != 4 || !allDigits(parts[3])) return bad();

  std::string_view clock = parts[4];
  auto c1 = clock.find(':');
  if (c1 == std::string_view::npos) return bad();
  std::string_view hh = clock.substr(0, c1);
  std::string_view rest = clock.substr(c1 + 1);
  if (rest.size() != 5 || rest[2] != ':') return bad();
  std::string_view mm = rest.substr(0, 2);
  std::string_view ss = rest.substr(3, 2);
  if (hh.empty() || hh.size() > 2 || !allDigits(hh) || !allDigits(mm) || !allDigits(ss)) return bad();
  int h = digitsValue(hh), m = digitsValue(mm), sec = digitsValue(ss);
  if (h > 23 || m > 59 || sec > 59) return bad();

  auto off = zoneOffset(zone, numeric);
  if (!off) return bad();
  year_month_day ymd{year{digitsValue(parts[3])}, month{static_cast<unsigned>(mon + 1)},
                     day{static_cast<unsigned>(digitsValue(parts[1]))}};
  if (!ymd.ok()) return bad();
  return sys_days{ymd} + hours{h} + minutes{m} + seconds{sec} - *off;
}

namespace detail {

Error invalidContinuation() {
  return NewError("invalid continuation in field");
}

// A continuation is joined behind a line feed: key line "a" and continuation " b" give "a\nb".
Error storeText(std::string& dst, std::string_view v) {
  dst += '\n';
  dst.append(v);
  return {};
}

}  // namespace detail

LineReader::LineReader(io::Reader& r) : r_(&r), buf_(MaxLineLength + 2 + readChunk) {}

// Unread bytes move to the front first, so each read appends after them. A read of zero bytes
// marks the end of input.
Error LineReader::fill() {
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  auto n = r_->Read(std::span<char>(buf_.data() + end_, buf_.size() - end_));
  if (!n) return n.error();
  if (*n == 0) eof_ = true;
  end_ += *n;
  return {};
}

// scanned skips bytes already searched for "\n". After fill moves the data to offset 0, the old
// end lies at end_ - start_ as measured before the call.
Result<std::optional<std::string_view>> LineReader::Next() {
  std::size_t scanned = start_;
  for (;;) {
    const char* base = buf_.data();
    const void* nl = std::memchr(base + scanned, '\n', end_ - scanned);
    // At end of input, leftover bytes without "\n" still form the last line.
    if (nl != nullptr || (eof_ && end_ > start_)) {
      std::size_t stop = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - base) : end_;
      std::string_view line(base + start_, stop - start_);
      start_ = nl ? stop + 1 : stop;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // The length is checked after dropping "\r", so a line of exactly MaxLineLength bytes passes
      // even with "\r\n".
      if (line.size() > MaxLineLength) return Fail(NewError("line too long"));
      return line;
    }
    if (eof_) return std::optional<std::string_view>{};
    // A line of MaxLineLength bytes may still need its "\r" and "\n".
    if (end_ - start_ > MaxLineLength + 1) return Fail(NewError("line too long"));
    // Pending bytes are now at most MaxLineLength + 1, so fill always has at least readChunk + 1
    // bytes free.
    scanned = end_ - start_;
    if (auto err = fill()) return Fail(err);
  }
}

// The cache is keyed by the raw key text and cleared when the schema changes. Misses (-1) are
// cached too, so unknown keys are not mapped again. Past 256 entries, new keys are looked up each
// time but not stored.
int Parser::lookup(detail::Destination& dst, std::string_view key) {
  if (cacheOwner_ != dst.Identity()) {
    keyCache_.clear();
    cacheOwner_ = dst.Identity();
  }
  if (auto it = keyCache_.find(key); it != keyCache_.end()) return it->second;
  int field = dst.Find(key);
  if (keyCache_.size() < maxCachedKeys) keyCache_.emplace(key, field);
  return field;
}

// Blank lines before the first key are skipped, and the first blank line after one ends the
// record. lineno_ counts every line read, blank and comment lines included. stored adds up all
// stored value bytes and continuation lines of this record.
Error Parser::parse(detail::Destination& dst) {
  int current = -1;
  bool skipped = false;
  bool sawKey = false;
  std::size_t stored = 0;
  auto recordTooLong = [this] { return Errorf("line {}: record longer than {} bytes", lineno_, MaxRecordLength); };
  auto atLine = [this](const Error& err) { return WrapAs(err, fmt::format("line {}: {}", lineno_, err.Message())); };
  for (;;) {
    auto next = scanner_.Next();
    if (!next) return next.error();
    if (!*next) break;
    ++lineno_;
    std::string_view line = **next;
    if (line.empty()) {
      if (sawKey) return {};
      continue;
    }
    if (isBlank(line.front())) {
      if (skipped) continue;
      // A continuation needs a preceding known or unknown key in the same record.
      if (current < 0) return Errorf("line {}: unexpected continuation", lineno_);
      if (stored += line.size(); stored > MaxRecordLength) return recordTooLong();
      // Only the first blank is removed; any further indentation stays in the value.
      if (auto err = dst.Extend(current, line.substr(1))) return atLine(err);
      continue;
    }
    if (line.front() == '#') continue;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return Errorf("line {}: expected key and value", lineno_);
    // The key needs only right trimming, because the line does not start with a blank here.
    std::string_view key = trimRight(line.substr(0, colon));
    std::string_view value = trim(line.substr(colon + 1));
    current = lookup(dst, key);
    // After an unknown key, its continuation lines are dropped instead of raising an error.
    skipped = current < 0;
    if (current >= 0) {
      if (stored += value.size(); stored > MaxRecordLength) return recordTooLong();
      if (auto err = dst.Store(current, value)) return atLine(err);
    }
    // An unknown key also counts, so a record of only unknown keys still ends successfully.
    sawKey = true;
  }
  // A final record without a trailing blank line succeeds here, and the next call returns
  // EndOfInput.
  if (sawKey) return {};
  return EndOfInput("EOF");
}

}  // namespace kavrel::repository::apt::deb822
