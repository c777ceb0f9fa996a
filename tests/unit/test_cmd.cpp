/*
 * Tests for the command-line layer: parsing against the tree from BuildTree, expansion of path
 * options, argument-count rules, help and version text, config file format checks, locking of the
 * mirror folder across processes, transfer option parsing, and the choice of hints for failures.
 * Line builds a fresh tree for each case and parses one argument vector against it, so the tests
 * share no parse state. The lock tests, POSIX only, fork a child that takes the lock file and
 * talks to the parent through two pipes. Several tests set or unset environment variables that
 * later expansions read.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "base/env.hpp"
#include "cmd/command.hpp"
#include "cmd/config_search.hpp"
#include "cmd/hints.hpp"
#include "cmd/mirror_lock.hpp"
#include "cmd/path_option.hpp"
#include "cmd/remoteoptions.hpp"
#include "cmd/root.hpp"
#include "cmd/version.hpp"
#include "downloader/downloader.hpp"
#include "temp_dir_test.hpp"

namespace kavrel::cmd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// tree is declared before parsed, so it is built before the constructor body runs, and
// parsed.command points into it for as long as the Line lives.
struct Line {
  std::unique_ptr<Tree> tree = BuildTree();
  Parsed parsed;
  explicit Line(std::vector<std::string> args) { parsed = Parse(tree->RootCmd, args); }
};

TEST(Parse, PicksDeepestCommandAndInheritedOptions) {
  // "a,b" splits on the comma and -r adds to the same list, giving a, b, c; -d and --workers are
  // options the diff command takes from its parents.
  Line r({"mirror", "diff", "--repo", "a,b", "-r", "c", "--latest=false", "-d", "--workers", "3"});
  ASSERT_OK(r.parsed.err);
  EXPECT_EQ(r.parsed.command, &r.tree->diffCmd);
  EXPECT_TRUE(r.parsed.args.empty());
  EXPECT_THAT(*r.parsed.command->GetStringSlice("repo"), ElementsAre("a", "b", "c"));
  EXPECT_FALSE(*r.parsed.command->GetBool("latest"));
  // Changed reports that --latest was given at all, whatever its value.
  EXPECT_TRUE(r.parsed.command->Changed("latest"));
  EXPECT_TRUE(*r.parsed.command->GetBool("debug"));
  EXPECT_EQ(*r.parsed.command->GetInt("workers"), 3);
  EXPECT_FALSE(r.parsed.command->Changed("path"));
  // path was not given, so GetString returns its default with the variable still unexpanded.
  EXPECT_EQ(*r.parsed.command->GetString("path"), "$USERPROFILE/qor_repos");
  // An unknown option name gives an empty result, not a default.
  EXPECT_FALSE(r.parsed.command->GetString("no-such-option"));
}

TEST(Parse, WordsThatNameNoSubcommandAreArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string command;
    std::vector<std::string> words;
  };
  // Subcommand matching stops at the first word that names none: after "foo", even "mirror" is an
  // argument; matching is case-sensitive ("List"); options between arguments are taken out ("-r
  // r1").
  for (const auto& c : std::vector<Case>{
           {{"foo"}, "kavrel", {"foo"}},
           {{"foo", "mirror", "diff"}, "kavrel", {"foo", "mirror", "diff"}},
           {{"mirror", "list"}, "kavrel mirror", {"list"}},
           {{"list", "local", "repos", "mirror", "x"}, "kavrel list local repos", {"mirror", "x"}},
           {{"mirror", "package", "a", "-r", "r1", "b"}, "kavrel mirror package", {"a", "b"}},
           {{"List"}, "kavrel", {"List"}},
       }) {
    Line r(c.args);
    ASSERT_OK(r.parsed.err);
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
  // --workers is not an option of list local repos, so parsing fails, yet the command reached is
  // still reported.
  Line local({"list", "local", "repos", "--workers", "2"});
  ASSERT_TRUE(local.parsed.err);
  EXPECT_EQ(local.parsed.command, &local.tree->localreposCmd);
}

TEST(PathOption, AGivenValueMayNotReferToAnUnsetVariable) {
  ::setenv("KAVREL_T1", "/srv", 1);
  ::unsetenv("KAVREL_UNSET");
  struct Case {
    std::vector<std::string> args;
    const char* option;
    const char* want;  // the expansion, or the error message
    bool ok;
  } cases[] = {
      {{"mirror", "-p", "$KAVREL_T1/mirror"}, "path", "/srv/mirror", true},
      {{"mirror", "-p", "$KAVREL_UNSET/srv/mirror"},
       "path",
       "environment variable KAVREL_UNSET is not set (in -p/--path)",
       false},
      {{"verify", "--path", "${KAVREL_UNSET}"},
       "path",
       "environment variable KAVREL_UNSET is not set (in -p/--path)",
       false},
      {{"mirror", "diff", "--cert", "$KAVREL_UNSET/cert.pem"},
       "cert",
       "environment variable KAVREL_UNSET is not set (in --cert)",
       false},
      {{"version", "--log-file", "${KAVREL_UNSET}/kavrel.log"},
       "log-file",
       "environment variable KAVREL_UNSET is not set (in --log-file)",
       false},
  };
  for (const auto& c : cases) {
    Line r(c.args);
    ASSERT_OK(r.parsed.err);
    // On failure the error names the option as the user could have written it, such as -p/--path
    // or --cert.
    auto got = expandPathOption(*r.parsed.command, c.option);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().Message(), c.want);
      EXPECT_TRUE(got.error().as<env::UnsetVariableError>());
    }
  }
  // The defaults keep their fallbacks even where the variables are unset.
  ::setenv("HOME", "/home/u", 1);
  ::unsetenv("USERPROFILE");
  Line r({"mirror"});
  // The default $USERPROFILE/qor_repos expands through the HOME fallback, while a given value
  // naming an unset variable is refused.
  EXPECT_EQ(*expandPathOption(*r.parsed.command, "path"), "/home/u/qor_repos");
}

TEST(ArgRule, Messages) {
  EXPECT_EQ(ExactArgs(0).Check({"x"}).Message(), "accepts 0 arg(s), received 1");
  EXPECT_EQ(MinimumNArgs(1).Check({}).Message(), "requires at least 1 arg(s), only received 0");
  EXPECT_OK(MinimumNArgs(1).Check({"a", "b"}));
  EXPECT_OK(ArbitraryArgs().Check({"a", "b"}));
}

TEST(Help, UsageListsCommandsOwnAndInheritedOptions) {
  auto tree = BuildTree();
  // package's usage shows its own --help under Flags, and under Global Flags the options it
  // inherits, with defaults left unexpanded.
  std::string usage = tree->packageCmd.UsageString();
  EXPECT_THAT(usage, HasSubstr("Usage:\n  kavrel mirror package <package1> <package2> ... [flags]\n"));
  EXPECT_THAT(usage, HasSubstr("Flags:\n  -h, --help   help for package\n"));
  EXPECT_THAT(usage, HasSubstr("Global Flags:\n"));
  EXPECT_THAT(usage, HasSubstr("  -r, --repo strings"));
  EXPECT_THAT(usage, HasSubstr("--cacert string"));
  EXPECT_THAT(usage, HasSubstr("(default \"$APPDATA/kavrel/ca.pem\")"));
  EXPECT_THAT(usage, HasSubstr("--url string"));
  EXPECT_THAT(usage, HasSubstr("--wait-lock int"));
  // --wait-lock also appears for verify and for list local repos.
  EXPECT_THAT(tree->verifyCmd.UsageString(), HasSubstr("--wait-lock int"));
  EXPECT_THAT(tree->localreposCmd.UsageString(), HasSubstr("--wait-lock int"));

  std::string help = tree->mirrorCmd.HelpText();
  EXPECT_THAT(help, HasSubstr("The mirror action allows you to mirror content to one or all\n"));
  EXPECT_THAT(help, HasSubstr("Available Commands:\n  diff        Diff the remote and local repository contents\n"));
}

TEST(Version, SevenAlignedLines) {
  std::string block = versionBlock();
  EXPECT_THAT(block, HasSubstr("kavrel:\n version     : 0.4.7\n build date  : "));
  // Exactly seven newline characters, the first ending the header "kavrel:".
  EXPECT_EQ(std::count(block.begin(), block.end(), '\n'), 7);
  EXPECT_THAT(block, HasSubstr("\n git hash    : "));
  EXPECT_THAT(block, HasSubstr("\n platform    : "));
}

TEST(ConfigSearch, FormatsCheckedLightly) {
  struct Case {
    std::string ext, text;
    bool ok;
  };
  // The light check still refuses a tab indent in yml, an unclosed toml section, invalid UTF-8 and
  // the unknown "ini", but ignores brackets and braces inside quoted strings.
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

// Each format by its own grammar: what a light check let through is refused,
// and the reason names the place.
TEST(ConfigSearch, FormatsParsedByTheirGrammar) {
  struct Case {
    std::string ext, text;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{
           {"yaml", "", true},
           {"yaml", "# nothing set\n", true},
           {"yml", "a: 1\n---\nb: {c: [1, 2]}\n", true},
           {"yaml", "a: [1, 2\n", false},
           {"yaml", "a: b: c\n", false},
           {"yaml", "- 1\n- 2\n", false},
           {"toml", "[s]\nwhen = 1979-05-27T07:32:00Z\nlist = [1, 2]\n", true},
           {"toml", "a = 1\na = 2\n", false},
           {"toml", "a = \"open\n", false},
           {"toml", "a = \n", false},
           {"hcl", "variable \"x\" {\n  default = [1, 2,]\n  m = { a = 1, b = \"two\" }\n}\n", true},
           {"hcl", "a = <<EOF\ntext }\nEOF\nb = -1.5e3 # note\n/* block\ncomment */\n", true},
           {"hcl", "x = var.a.b[0]\ny = lower(\"S\", true)\nz = null\n", true},
           {"hcl", "a = <<EOF\ntext\n", false},
           {"hcl", "a = 1 2\n", false},
           {"hcl", "a =\nb = 2\n", false},
           {"hcl", "a = \"x\ny\"\n", false},
           {"hcl", "}\n", false},
           {"hcl", "block \"label\" = 1\n", false},
           {"properties", "a=\\u00e9\n", true},
           {"props", "a b\\\n  c\n! comment\n# another\n", true},
           {"prop", "a=\\u00g9\n", false},
       }) {
    EXPECT_EQ(configParses(c.ext, c.text), c.ok) << c.ext << ": " << c.text;
  }
  EXPECT_THAT(ParseConfig("hcl", "a = 1\nb = }\n").Message(), HasSubstr("hcl: line 2, column 5: "));
  EXPECT_THAT(ParseConfig("toml", "a = 1\nb = \n").Message(), HasSubstr("toml: line 2"));
  EXPECT_THAT(ParseConfig("yaml", "a: [1, 2\n").Message(), HasSubstr("yaml: "));
  EXPECT_THAT(ParseConfig("props", "x=\\u12\n").Message(), HasSubstr("properties: line 1: "));
  // An unknown extension is quoted in the message.
  EXPECT_THAT(ParseConfig("ini", "a=1\n").Message(), HasSubstr("\"ini\""));
}

#ifndef _WIN32

// Another kavrel run: a child process holding a lock on the folder's lock
// file until the object goes away.
class OtherRun {
 public:
  // ready tells the parent whether the child got the lock; the parent keeps release open and the
  // child blocks reading it, so closing it ends the child and frees the lock.
  OtherRun(const std::string& folder, os::LockMode mode) {
    int ready[2];
    int release[2];
    // Without both pipes no child is started: held stays false and End has nothing to do.
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      auto lock = os::FileLock::Open(folder + "/" + LockFileName, mode, os::LockFileCreation::CreateIfMissing);
      // The child tries the lock once and reports '1' or '0' through ready.
      const char ok = lock && lock->TryLock().value_or(false) ? '1' : '0';
      [[maybe_unused]] auto n = ::write(ready[1], &ok, 1);
      char c;
      // read returns once the parent closes its end or exits, so the child holds the lock until
      // then.
      n = ::read(release[0], &c, 1);  // until the parent closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char ok = '0';
    // A short read, for instance from a child that died before writing, counts as not held.
    if (::read(ready[0], &ok, 1) != 1) ok = '0';
    ::close(ready[0]);
    held = ok == '1';
    release_ = release[1];
  }
  ~OtherRun() { End(); }
  // Setting release_ to -1 makes every later call, including the destructor's, return at once;
  // waitpid reaps the child after it has let go.
  void End() {
    if (release_ < 0) return;
    ::close(release_);
    release_ = -1;
    ::waitpid(pid, nullptr, 0);
  }
  pid_t pid = -1;
  bool held = false;

 private:
  int release_ = -1;
};

class MirrorLockTest : public testing::TempDirTest {
 protected:
  std::string folder() const { return (dir / "mirror").string(); }
  Result<os::FileLock> lock(os::LockMode mode, std::chrono::milliseconds wait = {}) {
    return LockMirrorFolder(folder(), mode, wait);
  }
};

TEST_F(MirrorLockTest, WritersExcludeEveryoneReadersShare) {
  using os::LockMode;
  struct Case {
    LockMode other, mine;
    bool granted;
  } cases[] = {
      {LockMode::Exclusive, LockMode::Exclusive, false},
      {LockMode::Exclusive, LockMode::Shared, false},
      {LockMode::Shared, LockMode::Exclusive, false},
      {LockMode::Shared, LockMode::Shared, true},
  };
  // The Result is a temporary, so the lock object goes away at the end of this statement, leaving
  // the folder free for the cases.
  ASSERT_TRUE(lock(LockMode::Exclusive));  // makes the folder
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "other " << int(c.other) << ", mine " << int(c.mine));
    OtherRun other(folder(), c.other);
    ASSERT_TRUE(other.held);
    // Requested with zero wait, so a conflict comes back as an error.
    auto mine = lock(c.mine);
    if (c.granted) {
      ASSERT_TRUE(mine) << mine.error().Message();
      EXPECT_TRUE(mine->Held());
      continue;
    }
    ASSERT_FALSE(mine);
    auto* busy = mine.error().as<FolderInUseError>();
    ASSERT_NE(busy, nullptr) << mine.error().Message();
    // The error names the holder, here the child's process id.
    EXPECT_EQ(busy->Pid, other.pid);
    EXPECT_EQ(mine.error().Message(), "mirror folder " + folder() + " is in use by another kavrel run (process " +
                                          std::to_string(other.pid) + ")");
    other.End();
    // The holder is gone: the lock went with it.
    auto after = lock(c.mine);
    ASSERT_TRUE(after) << after.error().Message();
    EXPECT_TRUE(after->Held());
  }
  // With pid 0 the message leaves out the process part.
  EXPECT_EQ(FolderInUseError("/m", 0).Message(), "mirror folder /m is in use by another kavrel run");
}

TEST_F(MirrorLockTest, AWaitingWriterGetsTheLockWhenTheHolderEnds) {
  ASSERT_TRUE(lock(os::LockMode::Exclusive));
  OtherRun other(folder(), os::LockMode::Exclusive);
  ASSERT_TRUE(other.held);
  // ender is declared after other, so it is joined before other is destroyed; it ends the holder
  // after 300 ms while the lock below waits up to 60 s.
  std::jthread ender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    other.End();
  });
  auto mine = lock(os::LockMode::Exclusive, std::chrono::seconds(60));
  ASSERT_TRUE(mine) << mine.error().Message();
  EXPECT_TRUE(mine->Held());
}

TEST_F(MirrorLockTest, ReadersGoOnWithoutALockWhereNoneCanBeMade) {
  // No folder yet: a shared request creates nothing and gives back an unheld lock rather than an
  // error.
  auto missing = lock(os::LockMode::Shared);
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_FALSE(missing->Held());
  EXPECT_FALSE(std::filesystem::exists(folder()));  // a reader creates no folder

  std::filesystem::create_directories(folder());
  // Read and execute only, so no lock file can be created inside.
  std::filesystem::permissions(folder(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  auto readOnly = lock(os::LockMode::Shared);
  ASSERT_TRUE(readOnly) << readOnly.error().Message();
  if (::geteuid() != 0) {  // root writes anywhere
    EXPECT_FALSE(readOnly->Held());
    // The exclusive request fails, and its error names the lock file.
    EXPECT_TRUE(lock(os::LockMode::Exclusive).error().Message().find(LockFileName) != std::string::npos);
  }
  // Write permission is restored so TearDown's remove_all can delete the folder.
  std::filesystem::permissions(folder(), std::filesystem::perms::owner_all);
}

#endif

}  // namespace
}  // namespace kavrel::cmd

namespace kavrel::cmd {
namespace {

// Defaults are 3 retries, 60 seconds and rate 0; K, M and G multiply by 1024, 1024² and 1024³, so
// 200k is 204800; 10T and a bare K are refused.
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
      {{"--limit-rate", "fast"},
       0,
       0,
       0,
       "invalid --limit-rate \"fast\": expected bytes per second, optionally with a K, M or G suffix"},
      {{"--limit-rate", "10T"}, 0, 0, 0, "invalid --limit-rate \"10T\""},
      {{"--limit-rate", "K"}, 0, 0, 0, "invalid --limit-rate \"K\""},
  };
  for (const auto& c : cases) {
    // The options are appended to list remote repos, which parses them without error.
    std::vector<std::string> args{"list", "remote", "repos"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Line r(args);
    ASSERT_OK(r.parsed.err);
    mirror::Config cfg;
    Error err = ParseTransferFlags(cfg, *r.parsed.command);
    if (c.error != nullptr) {
      // Only a substring is required, so the real message may say more.
      EXPECT_THAT(err.Message(), HasSubstr(c.error));
      continue;
    }
    ASSERT_OK(err);
    EXPECT_EQ(cfg.Retries, c.retries);
    EXPECT_EQ(cfg.TimeoutSeconds, c.timeout);
    EXPECT_EQ(cfg.LimitRate, c.rate);
  }
}

TEST(Parse, FaultyTreeIsAnErrorNotAnException) {
  Command root("prog", "short", "long", ExactArgs(0), [](Command&, const Args&) { return Error{}; });
  root.Options().AddBool("same", "", false, "one");
  root.Options().AddBool("same", "", false, "two");
  // The option name added twice makes Parse report an error on the root instead of throwing.
  Parsed p = Parse(root, {});
  ASSERT_TRUE(p.err);
  EXPECT_EQ(p.command, &root);
}

}  // namespace
}  // namespace kavrel::cmd

namespace kavrel::cmd {
namespace {

// Which failures earn a hint, and which hint: the file operations by their
// system cause and the path they name, the transport by its code and status.
TEST(Hints, ChosenByKindCauseAndPath) {
  HintContext ctx;
  ctx.mirrorPath = "/srv/mirror";
  ctx.credentialFiles = {{"/etc/kavrel/ca.pem", "--cacert"}, {"/etc/kavrel/cert.pem", "--cert"}};
  ctx.configDir = "/home/u/.config/kavrel";
  ctx.writesMirror = true;
  auto readOnly = ctx;
  readOnly.writesMirror = false;
  const std::string writable = "make /srv/mirror a folder the user running kavrel can write to";
  struct Case {
    const char* what;
    Error err;
    // Held by reference; ctx and readOnly outlive the cases vector.
    const HintContext& ctx;
    std::string hint;  // a prefix of the expected hint; empty for none
  };
  // The write hint needs a command that writes the mirror and a path that is the mirror, inside
  // it, or an ancestor (/srv with EROFS); /srv/mirror2 is a sibling, and ENOSPC, transport code 7
  // and status 404 get no hint.
  const std::vector<Case> cases{
      {"mkdir denied inside", NewPathError("mkdir", "/srv/mirror/a/b", FromErrno(EACCES)), ctx, writable},
      {"read-only ancestor", NewPathError("mkdir", "/srv", FromErrno(EROFS)), ctx, writable},
      {"rename not permitted", NewLinkError("rename", "/srv/mirror/x.tmp", "/srv/mirror/x", FromErrno(EPERM)), ctx,
       writable},
      {"wrapped", Wrap(NewPathError("open", "/srv/mirror/f", FromErrno(EACCES)), "repository a"), ctx, writable},
      {"a command that only reads", NewPathError("open", "/srv/mirror/f", FromErrno(EACCES)), readOnly, ""},
      {"a sibling folder", NewPathError("mkdir", "/srv/mirror2", FromErrno(EACCES)), ctx, ""},
      {"disk full", NewPathError("write", "/srv/mirror/f", FromErrno(ENOSPC)), ctx, ""},
      {"credential unreadable", NewPathError("open", "/etc/kavrel/cert.pem", FromErrno(EACCES)), readOnly,
       "make /etc/kavrel/cert.pem a file readable by the user running kavrel (keep it chmod 600), or name another "
       "with --cert"},
      {"credential missing", NewPathError("open", "/etc/kavrel/ca.pem", FromErrno(ENOENT)), ctx,
       "/etc/kavrel/ca.pem does not exist: check the file name given with --cacert"},
      {"no credentials", MakeError<MissingCredentialsError>(), ctx,
       "pass --deployment-data FILE.zip, or --cacert CA.pem and --cert CERT.pem, or put ca.pem and cert.pem into "
       "/home/u/.config/kavrel"},
      {"untrusted server", MakeError<downloader::TransportError>("https://h/x", 60, "SSL certificate problem"), ctx,
       "the server's certificate is not signed by the authorities in --cacert"},
      {"connection refused", MakeError<downloader::TransportError>("https://h/x", 7, "Failed to connect"), ctx, ""},
      {"client certificate refused", MakeError<downloader::DownloadError>(400, "https://h/x"), ctx,
       "the server refused the client certificate"},
      {"not found", MakeError<downloader::DownloadError>(404, "https://h/x"), ctx, ""},
      {"no error", Error{}, ctx, ""},
  };
  for (const auto& c : cases) {
    // An empty Error also gets no hint.
    auto hint = HintFor(c.err, c.ctx);
    if (c.hint.empty()) {
      EXPECT_FALSE(hint) << c.what << ": " << hint.value_or("");
    } else {
      ASSERT_TRUE(hint) << c.what;
      // Only the start of the hint is compared.
      EXPECT_TRUE(hint->starts_with(c.hint)) << c.what << ": " << *hint;
    }
  }
  // The error's own message, separate from the hint chosen for it.
  EXPECT_EQ(MakeError<MissingCredentialsError>().Message(),
            "please specify either --cacert and --cert or --deployment-data to provide authentication information");
}

}  // namespace
}  // namespace kavrel::cmd
