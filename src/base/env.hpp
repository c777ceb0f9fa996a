#pragma once
// Environment references in option values.

#include <optional>
#include <string>
#include <string_view>

namespace kavrel::env {

// The variable's value, or nothing when unset. On POSIX the Windows folder
// variables USERPROFILE, APPDATA and LOCALAPPDATA, when unset, stand for
// $HOME, ${XDG_CONFIG_HOME:-$HOME/.config} and ${XDG_STATE_HOME:-$HOME/.local/state}.
std::optional<std::string> Lookup(const std::string& name);
// Replaces $NAME and ${NAME} with the variable's value; unset gives "".
std::string Expand(std::string_view s);

}  // namespace kavrel::env
