/*
 * Builds the no-repositories message, appending whichever choice lists are non-empty, each joined
 * with ", " after its label.
 */
#include "mirror/errors.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace kavrel::mirror {

std::string NoRepositoriesError::Message() const {
  std::string msg = Msg;
  if (!RepoTypes.empty()) msg += fmt::format(", available repo types: {}", fmt::join(RepoTypes, ", "));
  if (!PlatformIds.empty()) msg += fmt::format(", available platforms: {}", fmt::join(PlatformIds, ", "));
  return msg;
}

}  // namespace kavrel::mirror
