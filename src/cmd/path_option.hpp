#pragma once
// Paths given as option values, with their environment references expanded.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "cmd/command.hpp"

namespace kavrel::cmd {

// The value of the path option name of flags, expanded. A built-in default
// keeps its fallbacks (an unset variable gives ""); a value from the command
// line that refers to an unset variable fails with "environment variable
// NAME is not set (in -p/--path)", naming the option as the user writes it.
[[nodiscard]] Result<std::string> expandPathOption(const OptionSet& flags, std::string_view name);
// The same for an option of cmd or of one of its ancestors.
[[nodiscard]] Result<std::string> expandPathOption(const Command& cmd, std::string_view name);

}  // namespace kavrel::cmd
