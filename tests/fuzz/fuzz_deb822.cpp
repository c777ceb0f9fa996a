// Control-file parser: every record of the input into a record type with a
// field of each kind, then the same input as apt package records, whose
// versions go through the Debian version ordering.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "repository/apt/apt.hpp"
#include "repository/apt/deb822/deb822.hpp"

namespace deb822 = kavrel::repository::apt::deb822;
namespace apt = kavrel::repository::apt;

namespace {

struct AllKinds {
  std::string Package;
  std::string Description;
  std::vector<std::string> Sha256;
  bool Essential = false;
  std::int8_t I8 = 0;
  std::int16_t I16 = 0;
  std::int32_t I32 = 0;
  std::int64_t InstalledSize = 0;
  std::uint8_t U8 = 0;
  std::uint16_t U16 = 0;
  std::uint32_t U32 = 0;
  std::uint64_t Size = 0;
  deb822::Time Date;

  static const deb822::Schema<AllKinds>& Deb822Schema() {
    static const deb822::Schema<AllKinds> schema{
        {"Package", &AllKinds::Package}, {"Description", &AllKinds::Description},
        {"Sha256", &AllKinds::Sha256},   {"Essential", &AllKinds::Essential},
        {"I8", &AllKinds::I8},           {"I16", &AllKinds::I16},
        {"I32", &AllKinds::I32},         {"InstalledSize", &AllKinds::InstalledSize},
        {"U8", &AllKinds::U8},           {"U16", &AllKinds::U16},
        {"U32", &AllKinds::U32},         {"Size", &AllKinds::Size},
        {"Date", &AllKinds::Date},
    };
    return schema;
  }
};

template <typename R>
std::vector<R> parseAll(std::span<const char> text) {
  kavrel::fuzz::ChunkReader r(text);
  auto parser = deb822::Parser(r);
  std::vector<R> out;
  for (;;) {
    R rec;
    if (parser.Parse(rec)) return out;
    out.push_back(std::move(rec));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = kavrel::fuzz::Chars(data, size);
  parseAll<AllKinds>(text);

  const auto pkgs = parseAll<apt::Package>(text);
  for (std::size_t i = 1; i < pkgs.size(); ++i) {
    const int ab = apt::DebVerCmp(pkgs[i - 1].Version, pkgs[i].Version);
    const int ba = apt::DebVerCmp(pkgs[i].Version, pkgs[i - 1].Version);
    if (ab != -ba) __builtin_trap();  // the ordering must be antisymmetric
  }
  if (!pkgs.empty() && apt::DebVerCmp(pkgs[0].Version, pkgs[0].Version) != 0) __builtin_trap();
  (void)deb822::ParseTime(std::string_view(text.data(), text.size()));  // must not crash; any result is fine
  return 0;
}
