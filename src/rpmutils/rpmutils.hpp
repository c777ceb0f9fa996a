#pragma once
// RPM version ordering: which of two packages is newer by epoch, version and
// release. Nothing here fails: any two texts compare to -1, 0 or 1.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavrel::rpmutils {

// Name, epoch, version, release and architecture of an RPM package. The
// epoch stays text; an empty epoch ranks below "0".
struct NEVRA {
  std::string Name;
  std::string Epoch;
  std::string Version;
  std::string Release;
  std::string Arch;

  // "name-epoch:version-release.arch.rpm"
  std::string String() const;
  bool operator==(const NEVRA&) const = default;
};

// -1 when first is older than second, 1 when newer, 0 when they rank the
// same. Digit runs compare numerically, letter runs by bytes, a digit run is
// newer than a letter run, "~" is older than anything (even the end), other
// characters only separate. A text with a line feed ranks the same as any.
int Vercmp(std::string_view first, std::string_view second);

// Epoch, then version, then release by Vercmp; name and arch take no part.
int NEVRAcmp(const NEVRA& a, const NEVRA& b);

}  // namespace kavrel::rpmutils
