#pragma once
// The configuration search. A file is looked for, parsed in the format its
// extension names, and announced with "Using config file: <path>" on standard
// output when it parses; no value from it is used. A file that is missing is
// ignored silently; one that cannot be read or parsed is not announced, and
// the search says why so that the caller can log it. A --config that refers
// to an unset environment variable is an error.

#include <optional>
#include <string>

#include "base/error.hpp"
#include "cmd/command.hpp"

namespace kavrel::cmd {

// A file the search found: its path, and why it is not used when it could
// not be read or parsed (empty when it parsed).
struct ConfigFile {
  std::string path;
  Error unusable;
};

// With --config given on root, that file ($NAME references expanded);
// otherwise the first of kavrel.json, .toml, .yaml, .yml, .properties,
// .props, .prop, .hcl in $APPDATA/kavrel. Prints "Using config file: <path>"
// for a file that parsed. The value is why a found file was not used, empty
// when it was used or none was found.
[[nodiscard]] Result<Error> initConfig(const Command& root);

// The configuration file the search picks, if one exists.
[[nodiscard]] Result<std::optional<ConfigFile>> findConfigFile(const Command& root);

// Parses text in the format that the extension names ("json", "yaml", ...);
// the error says where and why it does not parse, or that no parser knows
// the extension.
Error ParseConfig(const std::string& extension, const std::string& text);

// Whether ParseConfig accepts the text.
bool configParses(const std::string& extension, const std::string& text);

}  // namespace kavrel::cmd
