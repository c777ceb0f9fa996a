#pragma once
// The tag list a docker registry answers (registry API v2, .../tags/list):
// a JSON object with "name" and "tags", keys matched without regard to case.
// Parse fails on input that is not JSON and on a value of the wrong JSON type.

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/io.hpp"

namespace kavrel::repository::docker::tags {

struct Tags {
  std::string Name;
  std::vector<std::string> Tags;
};

// Decodes the first JSON value of r into a new Tags; anything after it is not read.
[[nodiscard]] Result<Tags> Parse(io::Reader& r);

}  // namespace kavrel::repository::docker::tags
