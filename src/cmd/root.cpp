/*
 * Builds kavrel's command tree, registers every command's options, and runs one invocation through
 * it. Execute parses the arguments into a command, then loads the config file, checks the argument
 * count, sets up logging and calls the command's action, in that order. Every error on that path
 * goes through fail, which prints it and picks the exit status. Commands that only group others
 * answer with an expected-command error, and help walks the tree by the words it is given.
 */
#include "cmd/root.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "base/escape.hpp"
#include "base/file.hpp"
#include "base/path.hpp"
#include "base/platform.hpp"
#include "cmd/actions.hpp"
#include "cmd/cmd.hpp"
#include "cmd/config_search.hpp"
#include "cmd/hints.hpp"
#include "cmd/mirror_lock.hpp"
#include "cmd/path_option.hpp"
#include "cmd/remoteoptions.hpp"
#include "cmd/version.hpp"
#include "logsetup/logsetup.hpp"
#include "sig/sig.hpp"

namespace kavrel::cmd {

namespace {

// Exit statuses are 255 for any failure and 1 for a run stopped by a signal; success returns 0
// directly.
constexpr int kExitFailure = 255;
constexpr int kExitInterrupted = 1;

Error rootAction(Command& cmd, const Args&) {
  auto version = cmd.GetBool("version");
  if (!version) return version.error();
  // Without --version the bare root has nothing to do, so it asks for a subcommand.
  if (!*version) return ErrExpectedCommand();
  versionInfo();
  return {};
}

// Action of the grouping commands (list, local, remote, docker), which only hold subcommands.
Error groupAction(Command&, const Args&) {
  return ErrExpectedCommand();
}

Error versionAction(Command&, const Args&) {
  versionInfo();
  return {};
}

// Follows Parent links until it reaches a command with none, which is the root.
Command& rootOf(Command& c) {
  Command* r = &c;
  while (r->Parent()) r = r->Parent();
  return *r;
}

Error helpAction(Command& cmd, const Args& args) {
  // Topics are resolved from the root whichever command runs help: "help list remote" goes root,
  // list, remote and prints remote's help text.
  Command* target = &rootOf(cmd);
  for (const auto& word : args) {
    Command* next = target->Find(word);
    if (!next) {
      // An unknown word prints the whole request and the root's usage, but the call still returns
      // success.
      fmt::print("Unknown help topic [{}]\n{}", fmt::join(args, " "), rootOf(cmd).UsageString());
      return {};
    }
    target = next;
  }
  fmt::print("{}", target->HelpText());
  return {};
}

void registerOptions(Tree& t) {
  auto& root = t.RootCmd.Options();
  // Root options such as --log-file are reached from any subcommand; setupLogging finds --log-file
  // by walking up from the running command.
  root.AddString("config", "", platform::DefaultConfigFile(), "Config file location");
  root.AddBool("debug", "d", false, "Turn on debug level logging");
  root.AddString("log-file", "", platform::DefaultLogFile(), "Log file location");
  root.AddBool("version", "v", false, "Print version information");

  // Local listing and verify read only the disk, so they get --path and --wait-lock but none of
  // the remote access options.
  auto& local = t.localreposCmd.Options();
  local.AddString("path", "p", platform::DefaultMirrorPath(), "Path where repositories will be downloaded");
  registerWaitLockOption(t.localreposCmd);
  local.AddString("platform", "", "", "Filter repositories to mirror by platform (e.g. x64-redhat-linux-6)");
  local.AddString("type", "t", "", "Mirror repositories of this type (yum or apt)");

  registerRemoteAccessOptions(t.tagsCmd);
  t.tagsCmd.Options().AddBool("latest", "", false, "If set, only list latest versions of content");
  registerRemoteAccessOptions(t.remoteplatformsCmd);
  registerRemoteAccessOptions(t.remotereposCmd);

  // diff and package, which are added under mirror, get no registration of their own here.
  registerRemoteAccessOptions(t.mirrorCmd);
  auto& mirror = t.mirrorCmd.Options();
  mirror.AddStringList("repo", "r",
                       "List of repositories to mirror, if not specified all repositories will be mirrored");
  mirror.AddString("type", "t", "", "Mirror repositories of this type (yum or apt)");
  mirror.AddBool("no-verify", "", false, "If set, skip verification steps during download");
  mirror.AddBool("latest", "", false, "If set, only mirror latest versions of content");
  mirror.AddBool("remove-old", "", false,
                 "If set with latest, any older packages will be removed from the local mirror.");
  // The default worker count is the machine's processor count.
  mirror.AddInt("workers", "", platform::ProcessorCount(), "number of download threads to use");
  mirror.AddString(
      "keyring", "", "",
      "OpenPGP public key file (armored or binary); the upstream's metadata signatures must verify with it");
  mirror.AddString("report", "", "",
                   "Write a JSON record of the mirror run (repositories, counts, bytes, durations, errors, status) to "
                   "this file");

  auto& verify = t.verifyCmd.Options();
  verify.AddString("path", "p", platform::DefaultMirrorPath(), "Base path to repository location");
  registerWaitLockOption(t.verifyCmd);
  verify.AddStringList("repo", "r",
                       "List of repositories to verify, if not specified all repositories will be verified");
  verify.AddInt("workers", "", platform::ProcessorCount(), "number of files to verify at once");
  verify.AddString("platform", "", "", "Filter repositories to mirror by platform (e.g. x64-redhat-linux-6)");
  verify.AddString("type", "t", "", "Mirror repositories of this type (yum or apt)");
  verify.AddBool("latest", "", false, "If set, only mirror latest versions of content");
}

// The root's pre-run step: console and file logging. Folders that cannot be
// made leave logging as it was, without a message. Fails only for a
// --log-file that refers to an unset variable, before anything is logged.
Error setupLogging(const Command& cmd) {
  // If reading fails, these fall back to no debug and the platform default file, so only the
  // expansion below can fail.
  bool debug = cmd.GetBool("debug").value_or(false);
  std::string logFile = cmd.GetString("log-file").value_or(platform::DefaultLogFile());
  auto expanded = expandPathOption(cmd, "log-file");
  if (!expanded) return expanded.error();
  if (os::MkdirAll(path::Dir(*expanded), 0777)) return {};
  // When the log file cannot be opened, console logging still starts and the file side is dropped.
  if (auto file = logsetup::OpenLogFile(logFile)) {
    logsetup::SetupLogging(logsetup::Stderr(), std::move(file), debug, debug);
  } else {
    logsetup::SetupLoggingWithDroppedFile(logsetup::Stderr(), debug, debug);
  }
  return {};
}

// What to do next, as one more line on standard error, when the user can fix the cause.
void printHint(const Command& cmd, const Error& err) {
  // Nothing is printed when HintFor has no hint for this error in this command's context.
  if (auto hint = HintFor(err, HintContextOf(cmd))) {
    fmt::print(stderr, "Hint: {}\n", *hint);
    std::fflush(stderr);
  }
}

// The one place that turns an error into the exit status.
int fail(const Command& cmd, const Error& err) {
  // Flushing standard output first keeps whatever the command already printed ahead of the error
  // lines.
  std::fflush(stdout);
  // An interrupted run prints only its message, with no usage or hint, and exits with 1.
  if (err.as<sig::InterruptedError>()) {
    fmt::print(stderr, "{}\n", err.Message());
    std::fflush(stderr);
    return kExitInterrupted;
  }
  // A reported failure, such as verify's failed-file count, shows its message unescaped and
  // without usage, but may still carry a hint.
  if (err.as<ReportedFailureError>()) {
    fmt::print(stderr, "{}\n", err.Message());
    std::fflush(stderr);
    printHint(cmd, err);
    return kExitFailure;
  }
  // Any other error goes to standard error, escaped, together with the command's usage. The same
  // escaped message is also written to standard output.
  fmt::print(stderr, "Error: {}\n{}\n", EscapeControls(err.Message()), cmd.UsageString());
  std::fflush(stderr);
  fmt::print("{}\n", EscapeControls(err.Message()));
  std::fflush(stdout);
  printHint(cmd, err);
  return kExitFailure;
}

}  // namespace

// Members are constructed in declaration order and then wired: list holds local and remote, remote
// holds docker, platforms and repos, docker holds tags, and mirror holds diff and package.
Tree::Tree()
    : RootCmd("kavrel", "A simple application for mirroring repositories from Qor",
              "kavrel is a command line interface for synchronizing and managing\n"
              "entitled content from Qor software repositories.",
              ExactArgs(0), rootAction),
      listCmd("list", "List various types of resources",
              "The list action allows you to list various types of resources", ExactArgs(0), groupAction),
      // The help texts below keep their misspellings ("taht", "packges"):
      // the generated manual page and scripts that grep the help show them.
      localCmd("local", "List local resources",
               "Local is a sub command of the list command taht accesses and\n"
               "lists information about resources on a local mirror",
               ExactArgs(0), groupAction),
      localreposCmd("repos", "List local mirrored repositories",
                    "list local repos lists the repositories that have already been mirrored", ArbitraryArgs(),
                    localReposAction),
      remoteCmd("remote", "List remote resources",
                "Remote is a sub command of the list command that accesses and\n"
                "lists information about resources on a remote mirror. This command does not\n"
                "do anything by itself.",
                ExactArgs(0), groupAction),
      dockerCmd("docker", "List docker related resources",
                "The list docker action allows you to list various types of docker\nrelated resources", ArbitraryArgs(),
                groupAction),
      tagsCmd("tags", "List remote entitled docker tags",
              "The list remote docker tags command lists the tags for docker images\n"
              "that you are entitled to on a remote repository",
              ArbitraryArgs(), tagsAction),
      remoteplatformsCmd("platforms", "List available remove platform ids",
                         "List remote platforms returns the list of platform ids that can be\n"
                         "used with the --platform flag for filtering repository list or restrict the\n"
                         "repositories to be mirrored with the mirror command.",
                         ExactArgs(0), remotePlatformsAction),
      remotereposCmd("repos", "List remote repositories",
                     "List remote repos prints a list of sub paths of repositories from a remote mirror", ExactArgs(0),
                     remoteReposAction),
      mirrorCmd("mirror", "Mirror content from Qor repositories",
                "The mirror action allows you to mirror content to one or all\n"
                "repositories to which you are entitled.",
                ExactArgs(0), mirrorAction),
      diffCmd("diff", "Diff the remote and local repository contents",
              "Perform a comparison of the upstream repositories and a local mirror repository. Display content that "
              "is available.",
              ExactArgs(0), diffAction),
      packageCmd("package <package1> <package2> ...", "Downloads specific packages",
                 "mirror package downloads a specific package or set of packages from your\n"
                 "entitled repositories or specified set of repositories. The package or\n"
                 "packges will appear in the mirror in the first repository where the package\n"
                 "is found.",
                 MinimumNArgs(1), packageAction),
      verifyCmd("verify", "Verify local repository contents",
                "Use the local metadata to verify the repository contents. This\n"
                "does not require network access.",
                ExactArgs(0), verifyAction),
      versionCmd("version", "Show kavrel version information", "Show kavrel version information", ExactArgs(0),
                 versionAction),
      helpCmd("help [command]", "Help about any command",
              "Help provides help for any command in the application.\n"
              "Simply type kavrel help [path to command] for full details.",
              ArbitraryArgs(), helpAction) {
  RootCmd.AddCommand(helpCmd);
  RootCmd.AddCommand(listCmd);
  RootCmd.AddCommand(mirrorCmd);
  RootCmd.AddCommand(verifyCmd);
  RootCmd.AddCommand(versionCmd);
  listCmd.AddCommand(localCmd);
  listCmd.AddCommand(remoteCmd);
  localCmd.AddCommand(localreposCmd);
  remoteCmd.AddCommand(dockerCmd);
  remoteCmd.AddCommand(remoteplatformsCmd);
  remoteCmd.AddCommand(remotereposCmd);
  dockerCmd.AddCommand(tagsCmd);
  mirrorCmd.AddCommand(diffCmd);
  mirrorCmd.AddCommand(packageCmd);
  // Options are registered last, after every command exists and sits in the tree.
  registerOptions(*this);
}

std::unique_ptr<Tree> BuildTree() {
  return std::make_unique<Tree>();
}

int Execute(const std::vector<std::string>& args) {
  // A fresh tree is built for each call, so option values from one run never carry into another.
  auto tree = BuildTree();
  Parsed parsed = Parse(tree->RootCmd, args);
  Command& cmd = *parsed.command;
  // Even when Parse fails, parsed.command is used to print the usage with the error.
  if (parsed.err) return fail(cmd, parsed.err);
  // Help is printed before the config file is read, so it works even when the config is broken.
  if (parsed.help) {
    fmt::print("{}", cmd.HelpText());
    return 0;
  }
  // A successful load may still carry a notice, which is held until logging exists.
  auto configUnused = initConfig(tree->RootCmd);
  if (!configUnused) return fail(cmd, configUnused.error());
  // The argument rule (ExactArgs(0), MinimumNArgs(1) and so on) is checked only after the config
  // loads.
  if (auto err = cmd.Rule().Check(parsed.args)) return fail(cmd, err);
  if (auto err = setupLogging(cmd)) return fail(cmd, err);
  // The config notice is logged at debug level now that logging is set up.
  if (*configUnused) logsetup::GetLogger("kavrel.cmd").Debug("{}", configUnused->Message());
  if (auto err = cmd.Run()(cmd, parsed.args)) return fail(cmd, err);
  return 0;
}

int Execute(int argc, char** argv) {
  std::vector<std::string> args;
  // Starts at 1 to skip the program name in argv[0].
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return Execute(args);
}

}  // namespace kavrel::cmd
