/*
 * Implements the command tree and its parsing on top of CLI11. OptionSet owns each Option through
 * a unique_ptr, so its address never moves. Parse binds CLI11 options straight to those value
 * fields, parses, then copies each CLI11 count into Option::changed. Commands link to children and
 * parent by plain pointers, and option reads walk from a command up through its ancestors. After
 * parsing, the chain of chosen subcommands decides which command runs and which words become its
 * arguments.
 */
#include "cmd/command.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

namespace kavrel::cmd {

Option& OptionSet::add(std::string name, std::string shortName, OptionType type, std::string help) {
  auto opt = std::make_unique<Option>();
  opt->name = std::move(name);
  opt->shortName = std::move(shortName);
  opt->type = type;
  opt->help = std::move(help);
  options_.push_back(std::move(opt));
  // The reference stays valid after later adds, because the vector holds pointers rather than
  // Options.
  return *options_.back();
}

void OptionSet::AddBool(std::string name, std::string shortName, bool def, std::string help) {
  auto& o = add(std::move(name), std::move(shortName), OptionType::Bool, std::move(help));
  o.boolValue = def;
  o.defaultText = def ? "true" : "false";
}

void OptionSet::AddString(std::string name, std::string shortName, std::string def, std::string help) {
  auto& o = add(std::move(name), std::move(shortName), OptionType::String, std::move(help));
  // defaultText is copied before def is moved into the value.
  o.defaultText = def;
  o.stringValue = std::move(def);
}

void OptionSet::AddInt(std::string name, std::string shortName, int def, std::string help) {
  auto& o = add(std::move(name), std::move(shortName), OptionType::Int, std::move(help));
  o.intValue = def;
  o.defaultText = std::to_string(def);
}

void OptionSet::AddStringList(std::string name, std::string shortName, std::string help) {
  auto& o = add(std::move(name), std::move(shortName), OptionType::StringList, std::move(help));
  // A list has no default values; "[]" is only text, and flagLine never shows it.
  o.defaultText = "[]";
}

Option* OptionSet::Lookup(std::string_view name) {
  for (auto& o : options_) {
    // A linear search; with duplicate names the first one registered wins.
    if (o->name == name) return o.get();
  }
  return nullptr;
}

const Option* OptionSet::Lookup(std::string_view name) const {
  // Reuses the non-const search, which modifies nothing.
  return const_cast<OptionSet*>(this)->Lookup(name);
}

Result<const Option*> OptionSet::typed(std::string_view name, OptionType type) const {
  const Option* o = Lookup(name);
  if (!o) return Fail(Errorf("flag accessed but not defined: {}", name));
  // An option of another type, such as GetInt on a string option, fails instead of converting.
  if (o->type != type) return Fail(Errorf("trying to get a value of another type from flag: {}", name));
  return o;
}

Result<bool> OptionSet::GetBool(std::string_view name) const {
  auto o = typed(name, OptionType::Bool);
  if (!o) return Fail(o.error());
  return (*o)->boolValue;
}

Result<std::string> OptionSet::GetString(std::string_view name) const {
  auto o = typed(name, OptionType::String);
  if (!o) return Fail(o.error());
  return (*o)->stringValue;
}

Result<int> OptionSet::GetInt(std::string_view name) const {
  auto o = typed(name, OptionType::Int);
  if (!o) return Fail(o.error());
  return (*o)->intValue;
}

Result<std::vector<std::string>> OptionSet::GetStringSlice(std::string_view name) const {
  auto o = typed(name, OptionType::StringList);
  if (!o) return Fail(o.error());
  return (*o)->listValue;
}

bool OptionSet::Changed(std::string_view name) const {
  const Option* o = Lookup(name);
  return o && o->changed;
}

Error ArgRule::Check(const Args& args) const {
  auto got = static_cast<int>(args.size());
  switch (kind) {
    case Kind::Exact:
      // ExactArgs(1) given two words yields "accepts 1 arg(s), received 2".
      if (got != n) return Errorf("accepts {} arg(s), received {}", n, got);
      return {};
    case Kind::AtLeast:
      if (got < n) return Errorf("requires at least {} arg(s), only received {}", n, got);
      return {};
    case Kind::Any:
      return {};
  }
  // Reached only for a Kind value outside the enum, and such a rule accepts anything.
  return {};
}

ArgRule ExactArgs(int n) {
  return {ArgRule::Kind::Exact, n};
}
ArgRule MinimumNArgs(int n) {
  return {ArgRule::Kind::AtLeast, n};
}
ArgRule ArbitraryArgs() {
  return {ArgRule::Kind::Any, 0};
}

Command::Command(std::string use, std::string shortHelp, std::string longHelp, ArgRule args, Action run)
    : use_(std::move(use)),
      short_(std::move(shortHelp)),
      long_(std::move(longHelp)),
      args_(args),
      run_(std::move(run)) {}

void Command::AddCommand(Command& child) {
  // The child is not owned: only its address is stored, so it must outlive this command.
  child.parent_ = this;
  children_.push_back(&child);
}

std::string Command::Name() const {
  // With no space, find returns npos and the whole use line is the name; "repos [name]" gives
  // "repos".
  return use_.substr(0, use_.find(' '));
}

std::string Command::CommandPath() const {
  return parent_ ? parent_->CommandPath() + " " + Name() : Name();
}

std::string Command::UseLine() const {
  // Uses the parent's path plus the whole use line, so placeholders after the name appear too.
  std::string line = parent_ ? parent_->CommandPath() + " " + use_ : use_;
  return line + " [flags]";
}

Command* Command::Find(std::string_view name) const {
  for (auto* c : children_) {
    if (c->Name() == name) return c;
  }
  return nullptr;
}

const OptionSet* Command::owner(std::string_view name) const {
  // The nearest command defining the name wins, so a child's option shadows an ancestor's option
  // of the same name.
  for (const Command* c = this; c; c = c->parent_) {
    if (c->flags_.Lookup(name)) return &c->flags_;
  }
  return nullptr;
}

namespace {
Error undefined(std::string_view name) {
  return Errorf("flag accessed but not defined: {}", name);
}
}  // namespace

Result<bool> Command::GetBool(std::string_view name) const {
  if (auto* o = owner(name)) return o->GetBool(name);
  return Fail(undefined(name));
}

Result<std::string> Command::GetString(std::string_view name) const {
  if (auto* o = owner(name)) return o->GetString(name);
  return Fail(undefined(name));
}

Result<int> Command::GetInt(std::string_view name) const {
  if (auto* o = owner(name)) return o->GetInt(name);
  return Fail(undefined(name));
}

Result<std::vector<std::string>> Command::GetStringSlice(std::string_view name) const {
  if (auto* o = owner(name)) return o->GetStringSlice(name);
  return Fail(undefined(name));
}

bool Command::Changed(std::string_view name) const {
  auto* o = owner(name);
  // False both when the option is undefined everywhere and when it was left at its default.
  return o && o->Changed(name);
}

namespace {

struct FlagLine {
  std::string left;
  std::string right;
};

FlagLine flagLine(const Option& o) {
  FlagLine l;
  // Six spaces stand where "-x, " would go, so long names line up with those that have a short
  // form.
  l.left = o.shortName.empty() ? "      --" + o.name : "  -" + o.shortName + ", --" + o.name;
  l.right = o.help;
  // A default is shown only when it says something: a bool when true, a string when non-empty, an
  // int when not 0, and a list never.
  switch (o.type) {
    case OptionType::Bool:
      if (o.defaultText == "true") l.right += " (default true)";
      break;
    case OptionType::String:
      l.left += " string";
      if (!o.defaultText.empty()) l.right += fmt::format(" (default \"{}\")", o.defaultText);
      break;
    case OptionType::Int:
      l.left += " int";
      if (o.defaultText != "0") l.right += fmt::format(" (default {})", o.defaultText);
      break;
    case OptionType::StringList:
      l.left += " strings";
      break;
  }
  return l;
}

std::string flagBlock(std::vector<const Option*> opts) {
  // Sorts its own copy by name. The width is the longest left column, so every help text starts in
  // the same column.
  std::sort(opts.begin(), opts.end(), [](const Option* a, const Option* b) { return a->name < b->name; });
  std::vector<FlagLine> lines;
  std::size_t width = 0;
  for (const auto* o : opts) {
    lines.push_back(flagLine(*o));
    width = std::max(width, lines.back().left.size());
  }
  std::string out;
  for (const auto& l : lines) out += fmt::format("{:<{}}   {}\n", l.left, width, l.right);
  return out;
}

}  // namespace

std::string Command::UsageString() const {
  std::string out = "Usage:\n";
  out += "  " + UseLine() + "\n";
  if (!children_.empty()) out += "  " + CommandPath() + " [command]\n";

  if (!children_.empty()) {
    // Command names are padded to at least 11 columns, or to the longest name if that is wider.
    std::size_t pad = 11;
    for (const auto* c : children_) pad = std::max(pad, c->Name().size());
    out += "\nAvailable Commands:\n";
    for (const auto* c : children_) out += fmt::format("  {:<{}} {}\n", c->Name(), pad, c->Short());
  }

  // This help entry exists only for display and is sorted in with the rest. The real flag is the
  // command's help_ field, which is not in flags_.
  Option help;
  help.name = "help";
  help.shortName = "h";
  help.type = OptionType::Bool;
  help.help = "help for " + Name();
  help.defaultText = "false";
  std::vector<const Option*> own{&help};
  for (const auto& o : flags_.All()) own.push_back(o.get());
  out += "\nFlags:\n" + flagBlock(own);

  std::vector<const Option*> inherited;
  // Collects every ancestor's options, nearest first; flagBlock then re-sorts them by name.
  for (const Command* c = parent_; c; c = c->parent_) {
    for (const auto& o : c->flags_.All()) inherited.push_back(o.get());
  }
  if (!inherited.empty()) out += "\nGlobal Flags:\n" + flagBlock(inherited);

  if (!children_.empty()) {
    out += fmt::format("\nUse \"{} [command] --help\" for more information about a command.\n", CommandPath());
  }
  return out;
}

std::string Command::HelpText() const {
  const std::string& text = long_.empty() ? short_ : long_;
  return text + "\n\n" + UsageString();
}

namespace {

std::string optionNames(const Option& o) {
  // The CLI11 name list, e.g. "-p,--path", or just "--path" when there is no short form.
  return o.shortName.empty() ? "--" + o.name : "-" + o.shortName + ",--" + o.name;
}

struct Binding {
  Command* command;
  std::vector<std::pair<Option*, CLI::Option*>> options;
};

// Mirrors the tree into CLI11 apps. Options of ancestors reach a command by
// falling through to the app that defines them; a command takes at most one
// subcommand, so a word naming an ancestor's sibling stays an argument.
void bind(CLI::App& app, Command& c, std::map<const CLI::App*, Binding>& bindings) {
  // Removes CLI11's built-in help flag, so -h/--help sets the command's HelpFlag instead of ending
  // the parse.
  app.set_help_flag();
  app.fallthrough();
  // At most one subcommand per level, so the chosen path is a single chain.
  app.require_subcommand(0, 1);
  app.add_flag("-h,--help", c.HelpFlag());
  // Words left over at this level collect into the command's Words.
  app.add_option("args", c.Words());
  Binding& b = bindings[&app];
  b.command = &c;
  for (auto& o : c.Options().All()) {
    CLI::Option* opt = nullptr;
    switch (o->type) {
      case OptionType::Bool:
        opt = app.add_flag(optionNames(*o), o->boolValue);
        break;
      case OptionType::String:
        // A repeated option keeps its last value: "--path a --path b" gives "b".
        opt = app.add_option(optionNames(*o), o->stringValue)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        break;
      case OptionType::Int:
        opt = app.add_option(optionNames(*o), o->intValue)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        break;
      case OptionType::StringList:
        // Each occurrence takes one value split on commas, and repeats add up: "--platform a,b
        // --platform c" gives a, b and c.
        opt = app.add_option(optionNames(*o), o->listValue)
                  ->delimiter(',')
                  ->expected(1)
                  ->allow_extra_args(false)
                  ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        break;
    }
    b.options.emplace_back(o.get(), opt);
  }
  // Bindings are keyed by each app's address, so Parse can map CLI11's chosen subcommands back to
  // Commands and their options.
  for (Command* child : c.Commands()) bind(*app.add_subcommand(child->Name()), *child, bindings);
}

}  // namespace

Parsed Parse(Command& root, const std::vector<std::string>& args) {
  CLI::App app{root.Short(), root.Name()};
  std::map<const CLI::App*, Binding> bindings;
  Parsed p;
  try {
    bind(app, root, bindings);
  } catch (const CLI::ConstructionError& e) {
    // Two options of one command with the same name: a fault in the tree.
    p.command = &root;
    // The root is chosen so that this error is reported with the root's usage.
    p.err = Errorf("command tree: {}", e.what());
    return p;
  }

  Error err;
  // CLI11's parse(std::vector<std::string>&) takes its arguments last first
  // (it pops them off the back), so the vector is handed over reversed.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    err = NewError(e.what());
  }

  p.err = err;
  // The walk still runs after a parse error, so p.command is the deepest command reached and its
  // usage accompanies the message.
  std::vector<Command*> chain;
  for (const CLI::App* a = &app;;) {
    auto& b = bindings.at(a);
    // Counts are only known after parsing; an option given once or more is marked changed.
    for (auto& [mine, theirs] : b.options) mine->changed = theirs->count() > 0;
    chain.push_back(b.command);
    // A help flag anywhere along the chain counts.
    p.help = p.help || b.command->HelpFlag();
    auto subs = a->get_subcommands();
    if (subs.empty()) break;
    // At most one subcommand is chosen per level, so front is the whole choice.
    a = subs.front();
  }

  p.command = chain.back();
  // A word that names no subcommand ends the walk down the tree: the command
  // before it is the one chosen, and everything after it is an argument.
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    if (chain[i]->Words().empty()) continue;
    // If list collected "x" and its child local collected "y", then list is chosen with the
    // arguments x, local, y.
    p.command = chain[i];
    p.args = chain[i]->Words();
    for (std::size_t j = i + 1; j < chain.size(); ++j) {
      p.args.push_back(chain[j]->Name());
      p.args.insert(p.args.end(), chain[j]->Words().begin(), chain[j]->Words().end());
    }
    return p;
  }
  // No command above the deepest kept any words, so the deepest command runs with its own words.
  p.args = p.command->Words();
  return p;
}

}  // namespace kavrel::cmd
