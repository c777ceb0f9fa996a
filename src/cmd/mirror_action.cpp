#include "cmd/actions.hpp"

namespace kavrel::cmd {

Error mirrorAction(Command& cmd, const Args&) {
  if (auto err = checkWorkers(cmd)) return err;
  return ErrNotAvailable(cmd);
}

Error diffAction(Command& cmd, const Args&) {
  if (auto err = checkWorkers(cmd)) return err;
  return ErrNotAvailable(cmd);
}

Error packageAction(Command& cmd, const Args&) {
  if (auto err = checkWorkers(cmd)) return err;
  return ErrNotAvailable(cmd);
}

}  // namespace kavrel::cmd
