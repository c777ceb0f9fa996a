// Digest throughput of the digest-checking writer and of the repository
// model's freshness check, against `openssl dgst -sha256` on the same file in
// the same run. Usage: digest_bench [file] (default: a 1 GiB file in /tmp,
// made once). Prints MiB/s of each and their ratio to openssl.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/file.hpp"
#include "repository/repository.hpp"
#include "repository/verify.hpp"

namespace {

using namespace kavrel;
using Clock = std::chrono::steady_clock;

// The default test file is 1 GiB; makeFile keeps an existing file at that path when its size
// already matches.
constexpr std::int64_t kDefaultSize = 1LL << 30;
// Each measure keeps its fastest of these rounds, so a single slow round from outside load does
// not count.
constexpr int kRounds = 3;

// Discards every byte, so the writer's time is reading plus hashing and nothing else.
class NullWriter final : public io::Writer {
 public:
  Error Write(std::span<const char>) override { return {}; }
};

// Returns early when the file already has the wanted size; otherwise it rewrites the file with
// pseudo-random bytes from a fixed seed, so every run hashes the same content.
bool makeFile(const std::string& path, std::int64_t size) {
  if (auto st = os::Stat(path); st && st->size == size) return true;
  auto f = os::File::OpenFile(path, os::WriteOnly | os::Create | os::Truncate, 0644);
  if (!f) return false;
  // 2^17 eight-byte words make one 1 MiB block, refilled before each write.
  std::vector<std::uint64_t> block(1 << 17);
  std::mt19937_64 gen(42);
  for (std::int64_t done = 0; done < size;) {
    for (auto& v : block) v = gen();
    // Only the last write can be shorter than a block; 1 GiB is exactly 1024 full blocks.
    const auto n = std::min<std::int64_t>(size - done, static_cast<std::int64_t>(block.size() * 8));
    if (f->Write(std::span<const char>(reinterpret_cast<const char*>(block.data()), static_cast<std::size_t>(n))))
      return false;
    done += n;
  }
  // A failure at Close also counts as a failed make.
  return !f->Close();
}

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Runs openssl on the file; returns its time and the digest it printed.
std::pair<double, std::string> runOpenssl(const std::string& path) {
  // With -r openssl prints the digest first, so the digest can be cut from the start of the line.
  const std::string cmd = "openssl dgst -sha256 -r '" + path + "'";
  auto t0 = Clock::now();
  // The timing includes starting the openssl process, which is part of what the ratio compares
  // against.
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {0, ""};
  char line[256] = {};
  const bool got = std::fgets(line, sizeof line, p) != nullptr;
  ::pclose(p);
  auto t1 = Clock::now();
  // A SHA-256 digest is 64 hex characters; a failed run gives "", which main rejects after
  // decoding.
  std::string hex = got ? std::string(line).substr(0, 64) : "";
  return {seconds(t0, t1), hex};
}

// Returns 0 on any failure, which main treats as a failed run; the time includes opening the file.
double runWriter(const std::string& path, const std::string& expected) {
  auto t0 = Clock::now();
  auto f = os::File::Open(path);
  NullWriter sink;
  auto w = verify::CheckingWriter(sink, repository::HashKind::SHA256, expected);
  if (!f || !w) return 0;
  std::vector<char> buf(256 * 1024);
  for (;;) {
    auto n = f->Read(buf);
    // A read error ends the loop just as end of file does.
    if (!n || *n == 0) break;
    if ((*w)->Write(std::span<const char>(buf.data(), *n))) return 0;
  }
  // The digest check's outcome is read from Close; any error there is printed and gives 0.
  if (auto err = (*w)->Close()) {
    fmt::print(stderr, "writer: {}\n", err.Message());
    return 0;
  }
  return seconds(t0, Clock::now());
}

// Builds a listing entry from the known size and digest, so UpToDate is tested on a file that
// matches.
double runUpToDate(const std::string& path, std::int64_t size, const std::string& expected) {
  auto t0 = Clock::now();
  auto f = os::File::Open(path);
  if (!f) return 0;
  repository::ListedFile rf{.Path = path, .Size = size, .Hash = repository::HashKind::SHA256, .HashValue = expected};
  if (!repository::UpToDate(rf, *f)) {
    fmt::print(stderr, "UpToDate: false\n");
    return 0;
  }
  return seconds(t0, Clock::now());
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = argc > 1 ? argv[1] : "/tmp/kavrel-digest-bench.bin";
  if (argc <= 1 && !makeFile(path, kDefaultSize)) {
    fmt::print(stderr, "cannot make {}\n", path);
    return 1;
  }
  auto st = os::Stat(path);
  if (!st) {
    fmt::print(stderr, "{}\n", st.error().Message());
    return 1;
  }
  const double mib = static_cast<double>(st->size) / (1 << 20);
  // The warm-up run's own time is discarded; its digest becomes the expected value for both
  // in-process checks.
  auto [warm, hex] = runOpenssl(path);  // also brings the file into the page cache
  auto expected = repository::DecodeHex(hex);
  // SHA-256 decodes to 32 bytes; anything else means openssl printed no usable digest.
  if (!expected || expected->size() != 32) {
    fmt::print(stderr, "openssl gave no digest\n");
    return 1;
  }
  (void)warm;
  double best[3] = {1e30, 1e30, 1e30};
  for (int round = 0; round < kRounds; ++round) {
    best[0] = std::min(best[0], runOpenssl(path).first);
    best[1] = std::min(best[1], runWriter(path, *expected));
    best[2] = std::min(best[2], runUpToDate(path, st->size, *expected));
  }
  // A zero time means runWriter or runUpToDate failed.
  if (best[1] <= 0 || best[2] <= 0) return 1;
  fmt::print("file {} ({:.0f} MiB), SHA-256, best of {} rounds\n", path, mib, kRounds);
  fmt::print("{:<24} {:>10.1f} MiB/s\n", "openssl dgst -sha256", mib / best[0]);
  // The ratio is openssl's time over ours, so above 1 means faster than openssl; for example, 2.0
  // s against 1.6 s gives 1.25.
  fmt::print("{:<24} {:>10.1f} MiB/s  ratio {:.2f}\n", "verify::Writer", mib / best[1], best[0] / best[1]);
  fmt::print("{:<24} {:>10.1f} MiB/s  ratio {:.2f}\n", "repository::UpToDate", mib / best[2], best[0] / best[2]);
  return 0;
}
