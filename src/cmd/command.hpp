#pragma once
// The command tree: commands with a use line, help texts, an argument rule,
// an action, and options that apply to the command and to every command below
// it. Parsing a command line picks the deepest command named, fills the
// options and leaves the remaining words as arguments; a malformed line is an
// Error carrying the parser's message.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kavrel::cmd {

enum class OptionType { Bool, String, Int, StringList };

struct Option {
  std::string name;       // long name, without "--"
  std::string shortName;  // one letter or empty
  OptionType type;
  std::string help;
  std::string defaultText;  // as help shows it
  // Current values; the default until the command line sets them.
  bool boolValue = false;
  int intValue = 0;
  std::string stringValue;
  std::vector<std::string> listValue;
  bool changed = false;  // given on the command line
};

// The options registered on one command.
class OptionSet {
 public:
  void AddBool(std::string name, std::string shortName, bool def, std::string help);
  void AddString(std::string name, std::string shortName, std::string def, std::string help);
  void AddInt(std::string name, std::string shortName, int def, std::string help);
  void AddStringList(std::string name, std::string shortName, std::string help);

  // Reading an option that this set does not define is an error.
  [[nodiscard]] Result<bool> GetBool(std::string_view name) const;
  Result<std::string> GetString(std::string_view name) const;
  [[nodiscard]] Result<int> GetInt(std::string_view name) const;
  Result<std::vector<std::string>> GetStringSlice(std::string_view name) const;
  // Whether the option was given on the command line (false when undefined).
  bool Changed(std::string_view name) const;

  Option* Lookup(std::string_view name);
  const Option* Lookup(std::string_view name) const;
  std::vector<std::unique_ptr<Option>>& All() { return options_; }
  const std::vector<std::unique_ptr<Option>>& All() const { return options_; }

 private:
  Option& add(std::string name, std::string shortName, OptionType type, std::string help);
  [[nodiscard]] Result<const Option*> typed(std::string_view name, OptionType type) const;
  std::vector<std::unique_ptr<Option>> options_;
};

class Command;
using Args = std::vector<std::string>;
using Action = std::function<Error(Command& cmd, const Args& args)>;

// How many words a command accepts after its name.
struct ArgRule {
  enum class Kind { Exact, AtLeast, Any };
  Kind kind = Kind::Any;
  int n = 0;
  // "accepts %d arg(s), received %d" / "requires at least %d arg(s), only received %d".
  Error Check(const Args& args) const;
};
ArgRule ExactArgs(int n);
ArgRule MinimumNArgs(int n);
ArgRule ArbitraryArgs();

class Command {
 public:
  Command(std::string use, std::string shortHelp, std::string longHelp, ArgRule args, Action run);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  void AddCommand(Command& child);

  std::string Name() const;         // first word of the use line
  std::string CommandPath() const;  // "kavrel list local repos"
  std::string UseLine() const;      // command path, rest of the use line, "[flags]"
  const std::string& Short() const { return short_; }
  const std::string& Long() const { return long_; }
  const ArgRule& Rule() const { return args_; }
  const Action& Run() const { return run_; }
  Command* Parent() const { return parent_; }
  const std::vector<Command*>& Commands() const { return children_; }
  Command* Find(std::string_view name) const;

  // Options registered here; they apply to this command and all below it.
  OptionSet& Options() { return flags_; }
  const OptionSet& Options() const { return flags_; }

  // Option lookups through this command and its ancestors, nearest first.
  [[nodiscard]] Result<bool> GetBool(std::string_view name) const;
  Result<std::string> GetString(std::string_view name) const;
  [[nodiscard]] Result<int> GetInt(std::string_view name) const;
  Result<std::vector<std::string>> GetStringSlice(std::string_view name) const;
  bool Changed(std::string_view name) const;

  // Long help (or the short one) followed by the usage.
  std::string HelpText() const;
  // "Usage:", subcommands, own and inherited options with their defaults.
  std::string UsageString() const;

  // Storage that the parser fills: -h/--help and the words left over.
  bool& HelpFlag() { return help_; }
  Args& Words() { return words_; }

 private:
  const OptionSet* owner(std::string_view name) const;

  std::string use_;
  std::string short_;
  std::string long_;
  ArgRule args_;
  Action run_;
  Command* parent_ = nullptr;
  std::vector<Command*> children_;
  OptionSet flags_;
  bool help_ = false;
  Args words_;
};

// The outcome of parsing: the command chosen and its arguments, or the
// parser's error together with the command whose usage fits it.
struct Parsed {
  Command* command = nullptr;
  Args args;
  bool help = false;  // -h/--help given for the chosen command or one above it
  Error err;
};

// Parses args (without the program name) against the tree below root.
Parsed Parse(Command& root, const std::vector<std::string>& args);

}  // namespace kavrel::cmd
