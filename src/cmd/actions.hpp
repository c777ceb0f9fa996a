#pragma once
// The actions behind the commands, each in its own file, and the errors that
// several of them share. An action reads its options from the command it is
// given (and from that command's ancestors) and returns its failure as an Error.

#include <memory>

#include "base/error.hpp"
#include "cmd/command.hpp"
#include "mirror/config.hpp"

namespace kavrel::cmd {

// "expected a command": a group command run without a subcommand.
Error ErrExpectedCommand();
// "no repositories found": a guard for an empty repository list.
Error ErrNoRepositoriesFound();

// An outcome the action has already reported in full (the verify report with
// failed files): the command ends with the failure status, without the usual
// "Error:" block and usage.
class ReportedFailureError : public MessageError {
 public:
  using MessageError::MessageError;
};
// "--workers must be at least 1" when the command's --workers is below 1.
Error checkWorkers(const Command& cmd);

// The configuration of the commands that read a local mirror only: Output
// from --path (environment references expanded) and the --platform filter.
[[nodiscard]] Result<std::shared_ptr<mirror::Config>> localMirrorConfig(const Command& cmd);

Error localReposAction(Command& cmd, const Args& args);
Error mirrorAction(Command& cmd, const Args& args);
Error diffAction(Command& cmd, const Args& args);
Error packageAction(Command& cmd, const Args& args);
Error verifyAction(Command& cmd, const Args& args);
Error remoteReposAction(Command& cmd, const Args& args);
Error remotePlatformsAction(Command& cmd, const Args& args);
Error tagsAction(Command& cmd, const Args& args);

}  // namespace kavrel::cmd
