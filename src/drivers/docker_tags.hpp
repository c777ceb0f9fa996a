#pragma once
// The docker image references the customer is entitled to: for every entitled
// docker repository of the qormd kind, the units its deployment descriptor
// ("primary.odd") names and, per unit, the versioned tags the upstream
// registry lists, as "host/ref/unit:version-release" in version order, then
// "host/ref/unit:latest". Any failure ends the listing with its error and no
// list; a repository type RemoteRepo::Create rejects is skipped with a warning.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/io.hpp"
#include "mirror/config.hpp"
#include "repositorypath/repositorypath.hpp"

namespace kavrel::mirror {

// With cfg.Latest only the newest versioned tag of each unit.
[[nodiscard]] Result<std::vector<std::string>> ListDockerTags(const Config& cfg);

namespace detail {

// One repository as the listing sees it: where its files are, and a way to
// fetch a path below the base URL (a non-200 answer is a DownloadError).
class DockerRepo {
 public:
  virtual ~DockerRepo() = default;
  virtual std::string GetPath(std::string_view p) const = 0;
  virtual Error Get(const std::string& p, io::Writer& w) = 0;
};

// What the listing asks of upstream; the real one goes through
// GetRepositoryList and RemoteRepo::Create.
class DockerUpstream {
 public:
  virtual ~DockerUpstream() = default;
  [[nodiscard]] virtual Result<repositorypath::PathList> RepositoryList(const Config& cfg) = 0;
  virtual Result<std::unique_ptr<DockerRepo>> OpenRepo(const Config& cfg, const std::string& repoPath,
                                                       const std::string& repoType) = 0;
};

[[nodiscard]] Result<std::vector<std::string>> listDockerTags(const Config& cfg, DockerUpstream& up);

// The host name of a URL, without port or IPv6 brackets.
[[nodiscard]] Result<std::string> urlHost(const std::string& url);

// Version and release of a tag "N.N.N-N.N" (decimal digit runs), or nothing.
std::optional<std::pair<std::string, std::string>> matchVersionTag(std::string_view tag);

}  // namespace detail

}  // namespace kavrel::mirror
