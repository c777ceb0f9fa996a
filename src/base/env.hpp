#pragma once
// Environment references in option values.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kavrel::env {

// A reference to a variable that is not set: "environment variable NAME is
// not set".
class UnsetVariableError : public ErrorBase {
 public:
  explicit UnsetVariableError(std::string name) : Name(std::move(name)) {}
  std::string Message() const override { return "environment variable " + Name + " is not set"; }
  std::string Name;
};

// The variable's value, or nothing when unset. On POSIX the Windows folder
// variables USERPROFILE, APPDATA and LOCALAPPDATA, when unset, stand for
// $HOME, ${XDG_CONFIG_HOME:-$HOME/.config} and ${XDG_STATE_HOME:-$HOME/.local/state}.
std::optional<std::string> Lookup(const std::string& name);
// Replaces $NAME and ${NAME} with the variable's value; unset gives "".
std::string Expand(std::string_view s);
// Expand for a value the user wrote: the first reference to a variable that
// Lookup does not know is an UnsetVariableError naming it, so that a path
// never silently loses its leading folders.
[[nodiscard]] Result<std::string> ExpandDefined(std::string_view s);

}  // namespace kavrel::env
