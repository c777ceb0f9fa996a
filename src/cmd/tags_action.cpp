#include <fmt/format.h>

#include "base/escape.hpp"
#include "cmd/actions.hpp"
#include "cmd/mirror_lock.hpp"
#include "cmd/remoteoptions.hpp"
#include "drivers/docker_tags.hpp"

namespace kavrel::cmd {

// The whole list is gathered before anything is printed, so a failure
// part-way prints no partial list. The entitlement documents' copies go into
// the mirror folder, so the folder is locked.
Error tagsAction(Command& cmd, const Args& args) {
  auto cfg = processRemoteAccessOptions(cmd, args);
  if (!cfg) return cfg.error();
  auto lock = lockMirrorFolder(cmd, (*cfg)->Output, os::LockMode::Exclusive);
  if (!lock) return lock.error();
  auto latest = cmd.GetBool("latest");
  if (!latest) return latest.error();
  (*cfg)->Latest = *latest;
  auto refs = mirror::ListDockerTags(**cfg);
  if (!refs) return refs.error();
  std::string out;
  for (const auto& r : *refs) out += EscapeControls(r) + "\n";
  fmt::print("{}", out);
  return {};
}

}  // namespace kavrel::cmd
