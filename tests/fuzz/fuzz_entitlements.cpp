// Entitlements document: parsed, its repository list built, and written back
// as JSON that must parse again to the same record.

#include <cstddef>
#include <cstdint>

#include "base/io.hpp"
#include "documents/entitlements.hpp"
#include "fuzz_input.hpp"

namespace ent = kavrel::entitlements;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavrel::fuzz::ChunkReader r(kavrel::fuzz::Chars(data, size));
  auto e = ent::ParseEntitlements(r);
  if (!e) return 0;
  (*e)->GetRepositoryList();
  const std::string json = ent::Marshal(**e);
  kavrel::io::SpanReader again(json);
  auto back = ent::ParseEntitlements(again);
  if (!back || ent::Marshal(**back) != json) __builtin_trap();
  return 0;
}
