#pragma once
// The entitlements document: which repository paths the customer may fetch.
// Parsing fails with the JSON reader's error (an empty document with the
// end-of-input error, IsEndOfInput) or a type error naming the key; writing
// fails with the file layer's error and leaves any earlier copy in place.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/io.hpp"
#include "repositorypath/repositorypath.hpp"

namespace kavrel::entitlements {

struct Repo {
  std::string RepoPath;
};

struct Entitlements {
  std::string RestrictionCode;
  // Absent (or null) in the document: nullopt, written back as null.
  std::optional<std::vector<Repo>> RepoList;

  // Writes the record as one line of compact JSON with the keys
  // "repoRestrictionCode" and "repoList" in that order, "<", ">" and "&"
  // escaped, and a final line feed. The file's folder is created if needed;
  // the file is replaced whole or not at all.
  Error WriteEntitlementsFile(const std::string& filename) const;
  // One RepositoryPath per entry, in the document's order.
  repositorypath::PathList GetRepositoryList() const;
};

// Reads one JSON value from r (anything after it is ignored) into a new
// record. Keys match fields whatever their letter case; other keys are ignored.
[[nodiscard]] Result<std::shared_ptr<Entitlements>> ParseEntitlements(io::Reader& r);

// The compact JSON text that WriteEntitlementsFile writes, line feed included.
std::string Marshal(const Entitlements& e);

}  // namespace kavrel::entitlements
