// Parses a generated package list of 100,000 packages (about the shape a
// repository tool writes) and compares the time with `gzip -dc FILE >
// /dev/null`, the floor of any reader that must decompress it; reports peak
// memory per package above the state before parsing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <zlib.h>

#include "repomd/repomd.hpp"

namespace {

// Peak resident memory in kB from /proc/self/status, or -1 when no VmHWM line is found.
long vmHWMkB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// On Linux, writing 5 to clear_refs resets the peak (VmHWM) to the current resident size, so each
// round measures its own peak.
void resetHWM() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Record i gets the name of i/3, so each name has three records: i=0,1,2 all give package-000000
// with versions 1.0.0, 1.1.0, 1.2.0 and releases 1.el9, 2.el9, 3.el9.
std::string packageXml(int i) {
  const std::string name = fmt::format("package-{:06d}", i / 3);
  const std::string rel = fmt::format("{}.el9", i % 3 + 1);
  // name.substr(8, 1) skips the eight characters of "package-" and takes the first digit, e.g.
  // "package-000123" goes under Packages/0.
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

// Writes gzip at level 6: a header carrying the package count n, the n records, then the closing
// tag.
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

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Takes its argument by value so sorting does not reorder the caller's rounds, which are printed
// afterwards; an even count averages the middle two, e.g. {1,3,2,4} gives (2+3)/2 = 2.5.
double median(std::vector<double> v) {
  std::ranges::sort(v);
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

// The floor and the parse alternate, rounds times each, so that load from
// other processes falls on both alike; the ratio is of the medians.
int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  const std::string file = argc > 2 ? argv[2] : fmt::format("/tmp/kavrel-primary-bench-{}.xml.gz", n);
  // At least one round, so both medians always have an element.
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  writePrimary(file, n);

  std::vector<double> floors, parses;
  long delta = 0;
  std::size_t count = 0;
  double latestTime = 0;
  std::size_t latest = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    // Any nonzero exit from the shell ends the benchmark; the time includes starting the shell.
    if (std::system(fmt::format("gzip -dc {} > /dev/null", file).c_str()) != 0) return 1;
    floors.push_back(seconds(std::chrono::steady_clock::now() - t0));

    resetHWM();
    const long before = vmHWMkB();
    t0 = std::chrono::steady_clock::now();
    // p lives until the end of the round, so the peak read just below includes the parsed
    // packages.
    auto p = kavrel::repomd::ParsePrimaryFile(file);
    parses.push_back(seconds(std::chrono::steady_clock::now() - t0));
    // Later rounds reuse the heap the first one left resident.
    if (r == 0) delta = vmHWMkB() - before;
    if (!p) {
      fmt::print(stderr, "parse failed: {}\n", p.error().Message());
      return 1;
    }
    count = p->Packages.size();
    // NewestRecords is timed once, on the first round's result.
    if (r == 0) {
      t0 = std::chrono::steady_clock::now();
      latest = kavrel::repomd::NewestRecords(*p).size();
      latestTime = seconds(std::chrono::steady_clock::now() - t0);
    }
  }
  const double floor = median(floors);
  const double parse = median(parses);

  fmt::print("packages            {}\n", count);
  fmt::print("gzip -dc (floor)    {:.3f} s (median of {:.3f})\n", floor, fmt::join(floors, " "));
  fmt::print("ParsePrimary        {:.3f} s (median of {:.3f})\n", parse, fmt::join(parses, " "));
  fmt::print("ratio parse/floor   {:.2f}\n", parse / floor);
  // For example, 100000 packages with a delta of 200000 kB give 200000 × 1024 / 100000 = 2048
  // bytes each.
  fmt::print("peak memory delta   {} kB ({:.0f} bytes/package; sizeof record {})\n", delta,
             delta * 1024.0 / static_cast<double>(count), sizeof(kavrel::repomd::Package));
  fmt::print("Latest              {:.3f} s ({} records)\n", latestTime, latest);
  // Only a file the benchmark named itself is removed; a path given by the user is kept.
  if (argc <= 2) std::remove(file.c_str());
  return 0;
}
