#pragma once
// Repository paths: the text that names a repository ("A/shipped-S/O-V-x64_redhat_linux_6-yum")
// parsed into the fields that drive filtering and the choice of metadata kind,
// the exact-match filters of --platform and --type, and the list sorted by path.
// Parsing never fails: a text off the grammar gives a record of type "yum".

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::repositorypath {

// The four "_"-separated pieces of a platform field; missing pieces stay empty.
struct Platform {
  std::string Arch;
  std::string Vendor;
  std::string OS;
  std::string Version;
};

struct RepositoryPath {
  std::string Path;        // the whole text, unchanged
  std::string Level;       // snapshot, milestone, release or shipped; or empty
  std::string Stage;       // the text after the level in the second segment
  std::string Orderable;   // first field of the last segment
  std::string Version;     // second field of the last segment
  std::string PlatformID;  // third field with "_" replaced by "-"
  std::string Type;        // fourth field, "qormd", or "yum" off the grammar
  std::string SubType;     // for "<x>qormd", the <x>
  std::shared_ptr<const kavrel::repositorypath::Platform> Platform;  // never null
};

using RepositoryPathPtr = std::shared_ptr<const RepositoryPath>;

// Parses p; always returns a record (see the header comment).
RepositoryPathPtr Parse(std::string_view p);

bool isValidLevel(std::string_view level);

// An exact, case-sensitive filter; an empty text matches everything.
class Filter {
 public:
  explicit Filter(std::string filterStr) : filterStr_(std::move(filterStr)) {}
  bool MatchString(std::string_view s) const;
  bool MatchRepositoryPath(const RepositoryPath& r) const;  // against PlatformID
  const std::string& String() const { return filterStr_; }

 private:
  std::string filterStr_;
};

using FilterPtr = std::shared_ptr<const Filter>;

FilterPtr MakeFilter(std::string filter);
// True when f is null or its text is empty.
bool IsZero(const Filter* f);
inline bool IsZero(const FilterPtr& f) {
  return IsZero(f.get());
}

// Matches when empty or when any of its filters matches.
class FilterList {
 public:
  FilterList() = default;
  explicit FilterList(std::vector<FilterPtr> filters);
  bool MatchString(std::string_view s) const;
  bool MatchRepositoryPath(const RepositoryPath& r) const;
  bool IsZero() const { return filters_.empty(); }
  std::size_t size() const { return filters_.size(); }

 private:
  std::vector<FilterPtr> filters_;
};

// Repository paths in an order; Sort orders them by Path, byte by byte.
using PathList = std::vector<RepositoryPathPtr>;

bool Less(const RepositoryPath& a, const RepositoryPath& b);
void Sort(PathList& s);

}  // namespace kavrel::repositorypath
