// Parse speed and memory of a large apt Packages file.
//
//   packages_bench [RECORDS] [FILE]
//
// Writes RECORDS (default 50000) package records of realistic shape to FILE
// (default a temporary file), then reads the file twice: once straight
// through (the floor: what reading alone costs) and once through the apt
// metadata parser, best of three rounds each. Prints both times and the peak
// resident memory (VmHWM) before and after parsing; the parsed packages are
// kept, as the mirror keeps them, so the peak includes them.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/file.hpp"
#include "repository/apt/apt.hpp"

namespace {

using Clock = std::chrono::steady_clock;

long vmHWMKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

std::string hex64(unsigned n) {
  std::string s = fmt::format("{:016x}", n * 2654435761u);
  return s + s + s + s;
}

void writePackages(const std::string& file, int records) {
  std::FILE* f = std::fopen(file.c_str(), "wb");
  if (f == nullptr) {
    std::perror(file.c_str());
    std::exit(1);
  }
  for (int i = 0; i < records; ++i) {
    const std::string name = fmt::format("package-{}", i / 2);
    const std::string version = fmt::format("{}:{}.{}.{}-{}+deb12u{}", i % 3, i % 17, i % 101, i, i % 7, i % 2);
    fmt::print(f,
               "Package: {0}\n"
               "Source: {0}-src\n"
               "Version: {1}\n"
               "Installed-Size: {2}\n"
               "Maintainer: Example Maintainers <maint-{3}@example.invalid>\n"
               "Architecture: amd64\n"
               "Depends: libc6 (>= 2.34), libssl3 (>= 3.0.0), zlib1g (>= 1:1.2.0), libexpat1 (>= 2.1)\n"
               "Recommends: ca-certificates\n"
               "Description: example package number {3}\n"
               " This package exists to exercise the package list reader with records\n"
               " of the size and shape found in real distributions.\n"
               " .\n"
               " It has a long description over several continuation lines.\n"
               "Homepage: https://example.invalid/{0}\n"
               "Description-md5: {4}\n"
               "Section: utils\n"
               "Priority: optional\n"
               "Filename: pool/main/p/{0}/{0}_{3}_amd64.deb\n"
               "Size: {5}\n"
               "MD5sum: {6}\n"
               "SHA256: {7}\n\n",
               name, version, 1000 + i % 5000, i, hex64(i).substr(0, 32), 20000 + i, hex64(i + 7).substr(0, 32),
               hex64(i + 13));
  }
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kavrel;
  const int records = argc > 1 ? std::atoi(argv[1]) : 50000;
  const std::string file = argc > 2 ? argv[2] : "/tmp/kavrel_packages_bench.Packages";
  writePackages(file, records);
  auto info = os::Stat(file);
  const double mib = info ? static_cast<double>(info->size) / (1024.0 * 1024.0) : 0.0;

  // Best of three rounds each; the file stays in the page cache.
  double floorMs = 1e300;
  for (int round = 0; round < 3; ++round) {
    // Floor: read the file through the same file layer with a 64 KiB buffer.
    auto t0 = Clock::now();
    auto f = os::File::Open(file);
    if (!f) return fmt::print(stderr, "{}\n", f.error().Message()), 1;
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto n = f->Read(buf);
      if (!n || *n == 0) break;
    }
    floorMs = std::min(floorMs, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  const long hwmBefore = vmHWMKiB();

  double parseMs = 1e300;
  std::size_t count = 0;
  for (int round = 0; round < 3; ++round) {
    auto md = repository::apt::MakeMetadata("stable");
    auto t0 = Clock::now();
    auto f = os::File::Open(file);
    if (!f) return fmt::print(stderr, "{}\n", f.error().Message()), 1;
    repository::ListedFile mf{"dists/stable/main/binary-amd64/Packages", 0, repository::HashKind::None, "", true};
    if (auto err = md->ParsePrimary(mf, *f)) return fmt::print(stderr, "{}\n", err.Message()), 1;
    parseMs = std::min(parseMs, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    count = md->Packages().size();
  }
  const long hwmAfter = vmHWMKiB();

  fmt::print("records {} file {:.1f} MiB\n", count, mib);
  fmt::print("read floor   {:8.1f} ms\n", floorMs);
  fmt::print("parse        {:8.1f} ms  ({:.0f} MiB/s, {:.2f} us/record)\n", parseMs, mib / (parseMs / 1000.0),
             parseMs * 1000.0 / count);
  fmt::print("VmHWM before {:8} KiB\nVmHWM after  {:8} KiB  (+{} KiB, {:.0f} bytes/record)\n", hwmBefore, hwmAfter,
             hwmAfter - hwmBefore, (hwmAfter - hwmBefore) * 1024.0 / count);
  if (argc <= 2) std::remove(file.c_str());
  return 0;
}
