// Deployment descriptor, deployable-unit descriptor and registry tag list
// readers, each over the same input.

#include <cstddef>
#include <cstdint>

#include "documents/ddf.hpp"
#include "documents/docker_tags.hpp"
#include "documents/odd.hpp"
#include "fuzz_input.hpp"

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
