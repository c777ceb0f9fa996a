#pragma once
// Error kinds of the mirror engine that callers recognise with Error::as<>.

#include <string>
#include <vector>

#include "base/error.hpp"

namespace kavrel::mirror {

// A repository list that a filter left empty. The message carries the
// repository types and platforms that were available, to help choose a
// better filter: "<Msg>[, available repo types: a, b][, available platforms: p, q]".
class NoRepositoriesError : public ErrorBase {
 public:
  NoRepositoriesError(std::string msg, std::vector<std::string> platformIds, std::vector<std::string> repoTypes)
      : Msg(std::move(msg)), PlatformIds(std::move(platformIds)), RepoTypes(std::move(repoTypes)) {}
  std::string Message() const override;

  std::string Msg;
  std::vector<std::string> PlatformIds;
  std::vector<std::string> RepoTypes;
};

// A repository type word that no metadata kind handles: "invalid repository type <type>".
class InvalidRepositoryTypeError : public ErrorBase {
 public:
  explicit InvalidRepositoryTypeError(std::string repositoryType) : RepositoryType(std::move(repositoryType)) {}
  std::string Message() const override { return "invalid repository type " + RepositoryType; }

  std::string RepositoryType;
};

}  // namespace kavrel::mirror
