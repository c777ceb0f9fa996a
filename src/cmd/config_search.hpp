#pragma once
// The configuration search. A file is looked for and announced with
// "Using config file: <path>" on standard output; no value from it is used. A
// missing, unreadable or malformed file is ignored silently.

#include <optional>
#include <string>

#include "cmd/command.hpp"

namespace kavrel::cmd {

// With --config given on root, that file ($NAME references expanded);
// otherwise the first of kavrel.json, .toml, .yaml, .yml, .properties,
// .props, .prop, .hcl in $APPDATA/kavrel.
void initConfig(const Command& root);

// The path of the configuration file that would be read, if any parses.
std::optional<std::string> findConfigFile(const Command& root);

// Whether text is well-formed for the format that the extension names
// ("json", "yaml", ...); false for an unknown extension.
bool configParses(const std::string& extension, const std::string& text);

}  // namespace kavrel::cmd
