/*
 * Builds the text of the version block from build-time macros, the compiler's predefined macros
 * and the platform names, and prints it.
 */
#include "cmd/version.hpp"

#include <fmt/format.h>

#include "base/platform.hpp"

#ifndef KAVREL_VERSION
// These defaults apply when the build does not define the macros, for example with
// -DKAVREL_VERSION.
#define KAVREL_VERSION "0.4.7"
#endif
#ifndef KAVREL_BUILD_DATE
#define KAVREL_BUILD_DATE "0000-00-00"
#endif
#ifndef KAVREL_COMMIT_HASH
#define KAVREL_COMMIT_HASH "0000000"
#endif

namespace kavrel::cmd {

namespace {

constexpr const char* kVersion = KAVREL_VERSION;
constexpr const char* kBuildDate = KAVREL_BUILD_DATE;
constexpr const char* kCommitHash = KAVREL_COMMIT_HASH;

std::string compilerName() {
#if defined(__clang__)
  // Clang is tested first because it also defines __GNUC__.
  return "clang";
#elif defined(__GNUC__)
  return "gcc";
#elif defined(_MSC_VER)
  return "msvc";
#else
  return "unknown";
#endif
}

std::string compilerVersion() {
#if defined(__VERSION__)
  return __VERSION__;
#elif defined(_MSC_FULL_VER)
  return std::to_string(_MSC_FULL_VER);
#else
  return "unknown";
#endif
}

std::string line(std::string_view label, std::string_view value) {
  // The label is left-aligned in 12 columns: line("version", "x") gives " version     : x".
  return fmt::format(" {:<12}: {}\n", label, value);
}

}  // namespace

std::string versionBlock() {
  return "kavrel:\n" + line("version", kVersion) + line("build date", kBuildDate) + line("git hash", kCommitHash) +
         line("cxx version", compilerVersion()) + line("compiler", compilerName()) +
         line("platform", platform::OSName() + "/" + platform::ArchName());
}

void versionInfo() {
  fmt::print("{}", versionBlock());
  // Flushed at once so the block is out before any later output to standard error.
  std::fflush(stdout);
}

}  // namespace kavrel::cmd
