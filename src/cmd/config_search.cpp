/*
 * Finds the configuration file and checks that it parses. findConfigFile takes the expanded
 * --config path when it is given. Otherwise it probes kavrel.<ext> in the default directory in
 * kExtensions order and stops at the first regular file. parsedFile reads that file and runs
 * ParseConfig on the extension after the last dot of its base name. initConfig then announces a
 * usable file or returns why the file was not used.
 */
#include "cmd/config_search.hpp"

#include <array>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/file.hpp"
#include "base/path.hpp"
#include "base/platform.hpp"
#include "cmd/path_option.hpp"

namespace kavrel::cmd {

namespace {

constexpr std::array<const char*, 8> kExtensions{"json", "toml", "yaml", "yml", "properties", "props", "prop", "hcl"};

// A directory with this name counts as absent.
bool exists(const std::string& p) {
  auto info = os::Stat(p);
  return info && !info->isDir;
}

ConfigFile parsedFile(const std::string& p) {
  ConfigFile found{p, {}};
  auto f = os::File::Open(p);
  if (!f) {
    found.unusable = Errorf("config file {} not used: {}", p, f.error().Message());
    return found;
  }
  auto text = io::ReadAll(*f);
  if (!text) {
    found.unusable = Errorf("config file {} not used: {}", p, text.error().Message());
    return found;
  }
  std::string ext = path::Base(p);
  auto dot = ext.rfind('.');
  // "kavrel.tar.yml" gives "yml", and a name without a dot gives "", which ParseConfig refuses.
  ext = dot == std::string::npos ? "" : ext.substr(dot + 1);
  if (auto err = ParseConfig(ext, *text)) found.unusable = Errorf("config file {} not used: {}", p, err.Message());
  return found;
}

}  // namespace

Result<std::optional<ConfigFile>> findConfigFile(const Command& root) {
  if (root.Changed("config")) {
    auto given = expandPathOption(root, "config");
    if (!given) return Fail(given.error());
    // A --config that names a missing file is ignored, the same as a missing default.
    if (!exists(*given)) return std::nullopt;
    return parsedFile(*given);
  }
  std::string dir = env::Expand(platform::DefaultConfigDir());
  for (const char* ext : kExtensions) {
    std::string p = path::Join(dir, std::string("kavrel.") + ext);
    if (exists(p)) return parsedFile(p);
  }
  return std::nullopt;
}

Result<Error> initConfig(const Command& root) {
  auto found = findConfigFile(root);
  if (!found) return Fail(found.error());
  if (!*found) return Error{};
  if ((*found)->unusable) return (*found)->unusable;
  fmt::print("Using config file: {}\n", (*found)->path);
  return Error{};
}

}  // namespace kavrel::cmd
