#pragma once
// The configuration search. A file is looked for and announced with
// "Using config file: <path>" on standard output; no value from it is used. A
// missing, unreadable or malformed file is ignored silently; a --config that
// refers to an unset environment variable is an error.

#include <optional>
#include <string>

#include "base/error.hpp"
#include "cmd/command.hpp"

namespace kavrel::cmd {

// With --config given on root, that file ($NAME references expanded);
// otherwise the first of kavrel.json, .toml, .yaml, .yml, .properties,
// .props, .prop, .hcl in $APPDATA/kavrel.
Error initConfig(const Command& root);

// The path of the configuration file that would be read, if any parses.
Result<std::optional<std::string>> findConfigFile(const Command& root);

// Whether text is well-formed for the format that the extension names
// ("json", "yaml", ...); false for an unknown extension.
bool configParses(const std::string& extension, const std::string& text);

}  // namespace kavrel::cmd
