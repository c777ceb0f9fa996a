/*
 * Expands environment references in a path option's value, strictly only when the user typed the
 * value, and can find the defining option set by walking from a command up through its ancestors;
 * failures name the option as "-p/--path" or "--url".
 */
#include "cmd/path_option.hpp"

#include "base/env.hpp"

namespace kavrel::cmd {

namespace {

std::string optionLabel(const Option& o) {
  return o.shortName.empty() ? "--" + o.name : "-" + o.shortName + "/--" + o.name;
}

}  // namespace

Result<std::string> expandPathOption(const OptionSet& flags, std::string_view name) {
  auto value = flags.GetString(name);
  if (!value) return Fail(value.error());
  if (!flags.Changed(name)) return env::Expand(*value);
  auto expanded = env::ExpandDefined(*value);
  if (!expanded) {
    const Error& err = expanded.error();
    return Fail(WrapAs(err, err.Message() + " (in " + optionLabel(*flags.Lookup(name)) + ")"));
  }
  return expanded;
}

Result<std::string> expandPathOption(const Command& cmd, std::string_view name) {
  // The nearest definition wins: a subcommand's own --path shadows one defined on an ancestor.
  for (const Command* c = &cmd; c; c = c->Parent()) {
    if (c->Options().Lookup(name)) return expandPathOption(c->Options(), name);
  }
  return Fail(Errorf("flag accessed but not defined: {}", name));
}

}  // namespace kavrel::cmd
