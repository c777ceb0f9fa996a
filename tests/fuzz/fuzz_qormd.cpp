// Deployment descriptor, deployable-unit descriptor and registry tag list
// readers, each over the same input.

#include <cstddef>
#include <cstdint>

#include "fuzz_input.hpp"
#include "qormd/ddf/ddf.hpp"
#include "qormd/odd/odd.hpp"
#include "repository/docker/tags/tags.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = kavrel::fuzz::Chars(data, size);
  {
    kavrel::fuzz::ChunkReader r(text);
    (void)kavrel::qormd::odd::Parse(r);
  }
  {
    kavrel::fuzz::ChunkReader r(text);
    (void)kavrel::qormd::ddf::Parse(r);
  }
  kavrel::fuzz::ChunkReader r(text);
  (void)kavrel::repository::docker::tags::Parse(r);
  return 0;
}
