// Parses a generated package list of 100,000 packages (about the shape a
// repository tool writes) and compares the time with `gzip -dc FILE >
// /dev/null`, the floor of any reader that must decompress it; reports peak
// memory per package above the state before parsing.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <zlib.h>

#include "repomd/repomd.hpp"

namespace {

long vmHWMkB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

void resetHWM() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

std::string packageXml(int i) {
  const std::string name = fmt::format("package-{:06d}", i / 3);
  const std::string rel = fmt::format("{}.el9", i % 3 + 1);
  return fmt::format(
      R"XML(<package type="rpm">
  <name>{0}</name>
  <arch>x86_64</arch>
  <version epoch="0" ver="1.{1}.0" rel="{2}"/>
  <checksum type="sha256" pkgid="YES">{3:064x}</checksum>
  <summary>Summary of {0}, a package that does something useful</summary>
  <description>A longer description of {0}. It spans a couple of sentences, as real descriptions do, and mentions nothing in particular.</description>
  <packager>Builder</packager>
  <url>https://example.com/{0}</url>
  <time file="1700000000" build="1699990000"/>
  <size package="{4}" installed="{5}" archive="{6}"/>
  <location href="Packages/{7}/{0}-1.{1}.0-{2}.x86_64.rpm"/>
  <format>
    <rpm:license>MIT</rpm:license>
    <rpm:vendor>Vendor</rpm:vendor>
    <rpm:group>Unspecified</rpm:group>
    <rpm:buildhost>builder.example.com</rpm:buildhost>
    <rpm:sourcerpm>{0}-1.{1}.0-{2}.src.rpm</rpm:sourcerpm>
    <rpm:header-range start="4504" end="{8}"/>
    <rpm:provides>
      <rpm:entry name="{0}" flags="EQ" epoch="0" ver="1.{1}.0" rel="{2}"/>
      <rpm:entry name="{0}(x86-64)" flags="EQ" epoch="0" ver="1.{1}.0" rel="{2}"/>
    </rpm:provides>
    <rpm:requires>
      <rpm:entry name="libc.so.6()(64bit)"/>
      <rpm:entry name="rtld(GNU_HASH)"/>
      <rpm:entry name="/bin/sh" pre="1"/>
    </rpm:requires>
    <file>/usr/bin/{0}</file>
    <file type="dir">/usr/share/doc/{0}</file>
  </format>
</package>
)XML",
      name, i % 17, rel, static_cast<unsigned long long>(i) * 2654435761ull, 10000 + i, 40000 + i, 40500 + i,
      name.substr(8, 1), 9000 + i % 1000);
}

void writePrimary(const std::string& file, int n) {
  gzFile gz = gzopen(file.c_str(), "wb6");
  std::string head = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<metadata xmlns=\"http://linux.duke.edu/metadata/common\" "
      "xmlns:rpm=\"http://linux.duke.edu/metadata/rpm\" packages=\"{}\">\n",
      n);
  gzwrite(gz, head.data(), static_cast<unsigned>(head.size()));
  for (int i = 0; i < n; ++i) {
    const std::string p = packageXml(i);
    gzwrite(gz, p.data(), static_cast<unsigned>(p.size()));
  }
  const std::string tail = "</metadata>\n";
  gzwrite(gz, tail.data(), static_cast<unsigned>(tail.size()));
  gzclose(gz);
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  const std::string file = fmt::format("/tmp/kavrel-primary-bench-{}.xml.gz", n);
  writePrimary(file, n);

  auto t0 = std::chrono::steady_clock::now();
  if (std::system(fmt::format("gzip -dc {} > /dev/null", file).c_str()) != 0) return 1;
  const double floor = seconds(std::chrono::steady_clock::now() - t0);

  resetHWM();
  const long before = vmHWMkB();
  t0 = std::chrono::steady_clock::now();
  auto p = kavrel::repomd::ParsePrimaryFile(file);
  const double parse = seconds(std::chrono::steady_clock::now() - t0);
  const long after = vmHWMkB();
  if (!p) {
    fmt::print(stderr, "parse failed: {}\n", p.error().Message());
    return 1;
  }
  const std::size_t count = p->Packages.size();
  t0 = std::chrono::steady_clock::now();
  const std::size_t latest = kavrel::repomd::Latest(*p).size();
  const double latestTime = seconds(std::chrono::steady_clock::now() - t0);

  fmt::print("packages            {}\n", count);
  fmt::print("gzip -dc (floor)    {:.3f} s\n", floor);
  fmt::print("ParsePrimary        {:.3f} s\n", parse);
  fmt::print("ratio parse/floor   {:.2f}\n", parse / floor);
  fmt::print("peak memory delta   {} kB ({:.0f} bytes/package; sizeof record {})\n", after - before,
             (after - before) * 1024.0 / static_cast<double>(count), sizeof(kavrel::repomd::Package));
  fmt::print("Latest              {:.3f} s ({} records)\n", latestTime, latest);
  std::remove(file.c_str());
  return 0;
}
