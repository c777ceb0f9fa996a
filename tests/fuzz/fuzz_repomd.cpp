// Yum index and package list readers: the input as repomd.xml, as a package
// list as it lies on disk (gzip), and, compressed here first, as the XML of a
// package list, so the fuzzer reaches the element states past the gzip layer.
// The yum metadata built on them is driven too; its paths are checked by the
// local repository, not here.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/io.hpp"
#include "fuzz_input.hpp"
#include "repomd/repomd.hpp"
#include "repository/yum/yum.hpp"

namespace repomd = kavrel::repomd;
namespace yum = kavrel::repository::yum;

namespace {

std::string gzip(std::span<const char> text) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) __builtin_trap();
  std::string out(deflateBound(&zs, text.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) __builtin_trap();
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

void readPrimary(std::span<const char> onDisk) {
  {
    kavrel::fuzz::ChunkReader r(onDisk);
    if (auto p = repomd::ParsePrimary(r)) {
      for (auto& pkg : p->Packages) pkg.SplitVersionText();
      repomd::NewestRecords(*p);
    }
  }
  auto md = yum::MakeMetadata();
  kavrel::fuzz::ChunkReader r(onDisk);
  kavrel::repository::ListedFile mf;
  mf.Path = "repodata/primary.xml.gz";
  mf.Primary = true;
  if (!md->ParsePrimary(mf, r)) {
    for (const auto& pkg : md->Packages()) pkg->Hash();
    kavrel::repository::NewestVersions(md->Packages());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = kavrel::fuzz::Chars(data, size);
  {
    kavrel::fuzz::ChunkReader r(text);
    (void)repomd::ParseRepoMD(r);
  }
  {
    auto md = yum::MakeMetadata();
    kavrel::fuzz::ChunkReader r(text);
    if (!md->Parse(r)) {
      (void)md->Paths();
      (void)md->ExtraPaths();
    }
  }
  readPrimary(text);
  const std::string packed = gzip(text);
  readPrimary(packed);
  return 0;
}
