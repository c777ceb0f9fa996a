#pragma once
// The deployable-unit descriptor: one JSON object whose keys are matched to
// fields without regard to case. Parse fails on input that is not JSON and on
// a value of the wrong JSON type; keys it does not know are ignored.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/io.hpp"
#include "documents/json.hpp"

namespace kavrel::qormd::ddf {

struct DDF {
  std::string DeployData;
  std::string UnitRef;
  std::string Version;  // read from the key "verison", as the descriptors write it
  std::string Name;
  std::string BuildDateTime;
  std::string UnitName;
  std::string SADName;
  std::string UnitType;
};

using Json = jsonread::Json;

// Decodes the first JSON value of r into a new DDF; anything after it is not read.
[[nodiscard]] Result<DDF> Parse(io::Reader& r);

// Sets the field that key names, if any (records that embed a DDF share this).
// Returns whether key named a field; a value of the wrong type is an error.
[[nodiscard]] Result<bool> DecodeField(DDF& d, std::string_view key, const Json& value);

}  // namespace kavrel::qormd::ddf
