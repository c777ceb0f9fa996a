#include "cmd/actions.hpp"

namespace kavrel::cmd {

Error verifyAction(Command& cmd, const Args&) {
  if (auto err = checkWorkers(cmd)) return err;
  return ErrNotAvailable(cmd);
}

}  // namespace kavrel::cmd
