// Apt metadata: a Release file and the files its SHA256 lines list, then the
// same input as a Packages file, then as a clearsigned copy of itself. Every
// listed path must stay inside the repository, by-hash copies included.

#include <cstddef>
#include <cstdint>

#include "base/path.hpp"
#include "fuzz_input.hpp"
#include "repository/apt/apt.hpp"

namespace apt = kavrel::repository::apt;
namespace path = kavrel::path;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = kavrel::fuzz::Chars(data, size);
  auto md = apt::MakeMetadata("stable");
  {
    kavrel::fuzz::ChunkReader r(text);
    if (!md->Parse(r)) {
      if (auto files = md->Paths()) {
        for (const auto& f : *files) {
          if (!path::IsLocal(f.Path) || f.Size < 0) __builtin_trap();
          if (f.Optional && !md->IsHashNamed(f.Path)) __builtin_trap();
        }
      }
    }
  }
  kavrel::fuzz::ChunkReader r(text);
  kavrel::repository::ListedFile mf;
  mf.Path = "dists/stable/main/binary-amd64/Packages";
  mf.Primary = true;
  if (!md->ParsePrimary(mf, r)) {
    for (const auto& p : md->Packages()) {
      if (!path::IsLocal(p->Path())) __builtin_trap();
      p->Hash();
    }
    kavrel::repository::NewestVersions(md->Packages());
  }
  {
    kavrel::fuzz::ChunkReader msg(text);
    kavrel::fuzz::ChunkReader same(text);
    (void)apt::CheckClearsignedText(msg, same);
  }
  return 0;
}
