#pragma once
// The deployment descriptor ("primary.odd") of a repository of the qormd kind:
// one JSON object naming the deployable units. Keys match fields without
// regard to case; unknown keys are ignored. Parse fails on input that is not
// JSON and on a value of the wrong JSON type.

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/io.hpp"
#include "documents/ddf.hpp"

namespace kavrel::qormd::odd {

struct DUSpec {
  std::string ReleaseDateTime;
  std::vector<std::string> DeploymentTypes;
  std::string Name;
};

// A unit's descriptor keys stand directly in its object, beside its
// application data, which is kept as JSON text and never interpreted.
struct DeployableUnit : ddf::DDF {
  std::string ApplicationData;
};

struct ODD {
  std::string Name;
  std::vector<DUSpec> DUSpecs;
  std::vector<DeployableUnit> DeployableUnits;
  std::string FormatVersion;
  std::string Checksum;
  std::string BuildType;
};

// Decodes the first JSON value of r into a new ODD; anything after it is not read.
[[nodiscard]] Result<ODD> Parse(io::Reader& r);

}  // namespace kavrel::qormd::odd
