#include "cmd/actions.hpp"

namespace kavrel::cmd {

Error remoteReposAction(Command& cmd, const Args&) { return ErrNotAvailable(cmd); }

Error remotePlatformsAction(Command& cmd, const Args&) { return ErrNotAvailable(cmd); }

}  // namespace kavrel::cmd
