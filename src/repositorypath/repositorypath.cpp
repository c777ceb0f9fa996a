/*
 * Splits a repository path text at "/" into segments and at "-" into fields to fill a
 * RepositoryPath, and falls back to a bare record of type "yum" when the text is off that shape.
 * Parse is the only place records are built here; the filters and the sort only read them. A
 * Filter compares one text exactly against PlatformID or any string, and a FilterList ORs its
 * filters. Sort orders a list by the whole Path text.
 */
#include "repositorypath/repositorypath.hpp"

#include <algorithm>
#include <array>

#include "logsetup/logsetup.hpp"

namespace kavrel::repositorypath {

namespace {

// A function-local static, so the logger is made once on first use, and C++ makes that first
// initialization thread-safe.
const logsetup::Logger& logger() {
  static const logsetup::Logger log = logsetup::GetLogger("kavrel.repositorypath");
  return log;
}

// Splits at every sep; empty pieces count, so "" gives one empty piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// Only Path, Type and an empty Platform are set, so callers can dereference Platform without a
// null check; every other field stays empty.
std::shared_ptr<RepositoryPath> fallback(std::string_view p) {
  auto r = std::make_shared<RepositoryPath>();
  r->Path = std::string(p);
  r->Type = "yum";
  r->Platform = std::make_shared<const kavrel::repositorypath::Platform>();
  return r;
}

// "x64_redhat_linux_6" gives Arch "x64", Vendor "redhat", OS "linux" and Version "6"; with fewer
// pieces the trailing fields stay empty, and a fifth piece or more is dropped.
std::shared_ptr<const Platform> parsePlatform(std::string_view field) {
  auto pieces = split(field, '_');
  auto piece = [&](std::size_t i) { return i < pieces.size() ? std::string(pieces[i]) : std::string(); };
  return std::make_shared<const Platform>(Platform{piece(0), piece(1), piece(2), piece(3)});
}

}  // namespace

bool isValidLevel(std::string_view level) {
  static constexpr std::array<std::string_view, 4> levels{"snapshot", "milestone", "release", "shipped"};
  return std::find(levels.begin(), levels.end(), level) != levels.end();
}

RepositoryPathPtr Parse(std::string_view p) {
  logger().Debug("attempting to parse {}", p);
  auto segments = split(p, '/');
  // "foo" has one segment, so it falls back at once.
  if (segments.size() < 2) return fallback(p);

  std::string level;
  std::string stage;
  // "shipped-S" gives Level "shipped" and Stage "S"; "shipped" alone, or an unknown first piece,
  // leaves both empty while parsing goes on; in "shipped-a-b" the Stage is only "a".
  if (auto pieces = split(segments[1], '-'); pieces.size() > 1 && isValidLevel(pieces[0])) {
    level = std::string(pieces[0]);
    stage = std::string(pieces[1]);
  }

  auto fields = split(segments.back(), '-');
  // A last segment of "O-V-x64_redhat_linux_6-yum" has exactly four fields; fields after the
  // fourth are ignored.
  if (fields.size() < 4) return fallback(p);

  auto r = std::make_shared<RepositoryPath>();
  r->Path = std::string(p);
  r->Level = std::move(level);
  r->Stage = std::move(stage);
  r->Orderable = std::string(fields[0]);
  r->Version = std::string(fields[1]);
  r->PlatformID = std::string(fields[2]);
  // The replace acts on the copy, so parsePlatform below still splits the underscore form in
  // fields[2].
  std::replace(r->PlatformID.begin(), r->PlatformID.end(), '_', '-');
  constexpr std::string_view kQormd = "qormd";
  // "srcqormd" gives Type "qormd" and SubType "src"; a bare "qormd" leaves SubType empty.
  if (std::string_view kind = fields[3]; kind.ends_with(kQormd)) {
    r->Type = std::string(kQormd);
    r->SubType = std::string(kind.substr(0, kind.size() - kQormd.size()));
  } else {
    r->Type = std::string(kind);
  }
  r->Platform = parsePlatform(fields[2]);
  return r;
}

bool Filter::MatchString(std::string_view s) const {
  return filterStr_.empty() || filterStr_ == s;
}

bool Filter::MatchRepositoryPath(const RepositoryPath& r) const {
  return MatchString(r.PlatformID);
}

FilterPtr MakeFilter(std::string filter) {
  return std::make_shared<const Filter>(std::move(filter));
}

bool IsZero(const Filter* f) {
  return f == nullptr || f->String().empty();
}

FilterList::FilterList(std::vector<FilterPtr> filters) : filters_(std::move(filters)) {
  // Null entries are removed so the match loops can dereference every filter; a list of only nulls
  // becomes empty and then matches everything.
  std::erase(filters_, nullptr);
}

bool FilterList::MatchString(std::string_view s) const {
  if (filters_.empty()) return true;
  return std::any_of(filters_.begin(), filters_.end(), [&](const FilterPtr& f) { return f->MatchString(s); });
}

bool FilterList::MatchRepositoryPath(const RepositoryPath& r) const {
  if (filters_.empty()) return true;
  return std::any_of(filters_.begin(), filters_.end(), [&](const FilterPtr& f) { return f->MatchRepositoryPath(r); });
}

bool Less(const RepositoryPath& a, const RepositoryPath& b) {
  // std::string compares through char_traits<char>, which orders as unsigned char.
  return a.Path < b.Path;
}

void Sort(PathList& s) {
  // stable_sort keeps records with equal Path in their original order.
  std::stable_sort(s.begin(), s.end(),
                   [](const RepositoryPathPtr& a, const RepositoryPathPtr& b) { return Less(*a, *b); });
}

}  // namespace kavrel::repositorypath
