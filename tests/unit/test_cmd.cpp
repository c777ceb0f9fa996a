#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "cmd/command.hpp"
#include "cmd/config_search.hpp"
#include "cmd/remoteoptions.hpp"
#include "cmd/root.hpp"
#include "cmd/version.hpp"

namespace kavrel::cmd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct Line {
  std::unique_ptr<Tree> tree = NewTree();
  Parsed parsed;
  explicit Line(std::vector<std::string> args) { parsed = Parse(tree->RootCmd, args); }
};

TEST(Parse, PicksDeepestCommandAndInheritedOptions) {
  Line r({"mirror", "diff", "--repo", "a,b", "-r", "c", "--latest=false", "-d", "--workers", "3"});
  ASSERT_FALSE(r.parsed.err) << r.parsed.err.Message();
  EXPECT_EQ(r.parsed.command, &r.tree->diffCmd);
  EXPECT_TRUE(r.parsed.args.empty());
  EXPECT_THAT(*r.parsed.command->GetStringSlice("repo"), ElementsAre("a", "b", "c"));
  EXPECT_FALSE(*r.parsed.command->GetBool("latest"));
  EXPECT_TRUE(r.parsed.command->Changed("latest"));
  EXPECT_TRUE(*r.parsed.command->GetBool("debug"));
  EXPECT_EQ(*r.parsed.command->GetInt("workers"), 3);
  EXPECT_FALSE(r.parsed.command->Changed("path"));
  EXPECT_EQ(*r.parsed.command->GetString("path"), "$USERPROFILE/qor_repos");
  EXPECT_FALSE(r.parsed.command->GetString("no-such-option"));
}

TEST(Parse, WordsThatNameNoSubcommandAreArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string command;
    std::vector<std::string> words;
  };
  for (const auto& c : std::vector<Case>{
           {{"foo"}, "kavrel", {"foo"}},
           {{"foo", "mirror", "diff"}, "kavrel", {"foo", "mirror", "diff"}},
           {{"mirror", "list"}, "kavrel mirror", {"list"}},
           {{"list", "local", "repos", "mirror", "x"}, "kavrel list local repos", {"mirror", "x"}},
           {{"mirror", "package", "a", "-r", "r1", "b"}, "kavrel mirror package", {"a", "b"}},
           {{"List"}, "kavrel", {"List"}},
       }) {
    Line r(c.args);
    ASSERT_FALSE(r.parsed.err) << r.parsed.err.Message();
    EXPECT_EQ(r.parsed.command->CommandPath(), c.command);
    EXPECT_EQ(r.parsed.args, c.words);
  }
}

TEST(Parse, MalformedLinesFail) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"mirror", "--bogus"}, {"mirror", "--workers", "many"}, {"list", "local", "repos", "--path"}}) {
    Line r(args);
    EXPECT_TRUE(r.parsed.err) << args.back();
  }
  Line local({"list", "local", "repos", "--workers", "2"});
  ASSERT_TRUE(local.parsed.err);
  EXPECT_EQ(local.parsed.command, &local.tree->localreposCmd);
}

TEST(ArgRule, Messages) {
  EXPECT_EQ(ExactArgs(0).Check({"x"}).Message(), "accepts 0 arg(s), received 1");
  EXPECT_EQ(MinimumNArgs(1).Check({}).Message(), "requires at least 1 arg(s), only received 0");
  EXPECT_FALSE(MinimumNArgs(1).Check({"a", "b"}));
  EXPECT_FALSE(ArbitraryArgs().Check({"a", "b"}));
}

TEST(Help, UsageListsCommandsOwnAndInheritedOptions) {
  auto tree = NewTree();
  std::string usage = tree->packageCmd.UsageString();
  EXPECT_THAT(usage, HasSubstr("Usage:\n  kavrel mirror package <package1> <package2> ... [flags]\n"));
  EXPECT_THAT(usage, HasSubstr("Flags:\n  -h, --help   help for package\n"));
  EXPECT_THAT(usage, HasSubstr("Global Flags:\n"));
  EXPECT_THAT(usage, HasSubstr("  -r, --repo strings"));
  EXPECT_THAT(usage, HasSubstr("--cacert string"));
  EXPECT_THAT(usage, HasSubstr("(default \"$APPDATA/kavrel/ca.pem\")"));
  EXPECT_THAT(usage, HasSubstr("--url string"));

  std::string help = tree->mirrorCmd.HelpText();
  EXPECT_THAT(help, HasSubstr("The mirror action allows you to mirror content to one or all\n"));
  EXPECT_THAT(help, HasSubstr("Available Commands:\n  diff        Diff the remote and local repository contents\n"));
}

TEST(Version, SevenAlignedLines) {
  std::string block = versionBlock();
  EXPECT_THAT(block, HasSubstr("kavrel:\n version     : 0.4.7\n build date  : "));
  EXPECT_EQ(std::count(block.begin(), block.end(), '\n'), 7);
  EXPECT_THAT(block, HasSubstr("\n git hash    : "));
  EXPECT_THAT(block, HasSubstr("\n platform    : "));
}

TEST(ConfigSearch, FormatsCheckedLightly) {
  struct Case {
    std::string ext, text;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{
           {"json", R"({"workers": 3})", true},
           {"json", "{\"workers\": ", false},
           {"json", "[1, 2]", false},
           {"yaml", "workers: 3\nrepos:\n  - a\n", true},
           {"yml", "workers:\n\t- 3\n", false},
           {"toml", "workers = 3\n[section]\nrepos = [\"a\", \"b]\"]\n", true},
           {"toml", "[section\nworkers = 3\n", false},
           {"hcl", "workers = 3\nblock {\n  a = \"}\"\n}\n", true},
           {"hcl", "block {\n", false},
           {"properties", "workers=3\n", true},
           {"yaml", std::string("a: \xff\n"), false},
           {"ini", "workers=3\n", false},
       }) {
    EXPECT_EQ(configParses(c.ext, c.text), c.ok) << c.ext << ": " << c.text;
  }
}

}  // namespace
}  // namespace kavrel::cmd

namespace kavrel::cmd {
namespace {

TEST(TransferOptions, DefaultsValuesAndRefusals) {
  struct Case {
    std::vector<std::string> args;
    int retries;
    int timeout;
    std::int64_t rate;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {{}, 3, 60, 0, nullptr},
      {{"--retries", "0", "--timeout", "0"}, 0, 0, 0, nullptr},
      {{"--limit-rate", "500"}, 3, 60, 500, nullptr},
      {{"--limit-rate", "200k"}, 3, 60, 200 << 10, nullptr},
      {{"--limit-rate", "3M"}, 3, 60, std::int64_t{3} << 20, nullptr},
      {{"--limit-rate", "1G"}, 3, 60, std::int64_t{1} << 30, nullptr},
      {{"--retries", "-1"}, 0, 0, 0, "--retries must be 0 or more"},
      {{"--timeout", "-5"}, 0, 0, 0, "--timeout must be 0 or more seconds"},
      {{"--limit-rate", "fast"}, 0, 0, 0,
       "invalid --limit-rate \"fast\": expected bytes per second, optionally with a K, M or G suffix"},
      {{"--limit-rate", "10T"}, 0, 0, 0, "invalid --limit-rate \"10T\""},
      {{"--limit-rate", "K"}, 0, 0, 0, "invalid --limit-rate \"K\""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"list", "remote", "repos"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Line r(args);
    ASSERT_FALSE(r.parsed.err) << r.parsed.err.Message();
    mirror::Config cfg;
    Error err = ParseTransferFlags(cfg, *r.parsed.command);
    if (c.error != nullptr) {
      EXPECT_THAT(err.Message(), HasSubstr(c.error));
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(cfg.Retries, c.retries);
    EXPECT_EQ(cfg.TimeoutSeconds, c.timeout);
    EXPECT_EQ(cfg.LimitRate, c.rate);
  }
}

TEST(Parse, FaultyTreeIsAnErrorNotAnException) {
  Command root("prog", "short", "long", ExactArgs(0), [](Command&, const Args&) { return Error{}; });
  root.PersistentFlags().AddBool("same", "", false, "one");
  root.PersistentFlags().AddBool("same", "", false, "two");
  Parsed p = Parse(root, {});
  ASSERT_TRUE(p.err);
  EXPECT_EQ(p.command, &root);
}

}  // namespace
}  // namespace kavrel::cmd
