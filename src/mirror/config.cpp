/*
 * Builds a Mirror, substituting a default Config when given none.
 */
#include "mirror/config.hpp"

namespace kavrel::mirror {

Mirror NewMirror(ConfigPtr cfg) {
  if (!cfg) cfg = std::make_shared<const Config>();
  return Mirror(std::move(cfg));
}

}  // namespace kavrel::mirror
