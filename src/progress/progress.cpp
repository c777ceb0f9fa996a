/*
 * Builds Output settings by copying: each With or Without method returns a changed copy of the
 * value it is called on and leaves that value as it was. A shared base can then be varied for each
 * use without affecting the others.
 */
#include "progress/progress.hpp"

#include <utility>

namespace kavrel::progress {

Output Output::WithPrefix(std::string prefix) const {
  Output o = *this;
  o.prefix_ = std::move(prefix);
  return o;
}

Output Output::WithSuffix(std::string suffix) const {
  Output o = *this;
  o.suffix_ = std::move(suffix);
  return o;
}

Output Output::WithDisplayItemCount() const {
  Output o = *this;
  o.displayItemCount_ = true;
  return o;
}

Output Output::WithoutDisplayItemCount() const {
  Output o = *this;
  o.displayItemCount_ = false;
  return o;
}

Output Output::WithDisplayRate() const {
  Output o = *this;
  o.displayRate_ = true;
  return o;
}

Output Output::WithoutDisplayRate() const {
  Output o = *this;
  o.displayRate_ = false;
  return o;
}

Output Output::WithDisplayElapsedTime() const {
  Output o = *this;
  o.displayElapsedTime_ = true;
  return o;
}

Output Output::WithoutDisplayElapsedTime() const {
  Output o = *this;
  o.displayElapsedTime_ = false;
  return o;
}

}  // namespace kavrel::progress
