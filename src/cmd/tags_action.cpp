#include "cmd/actions.hpp"

namespace kavrel::cmd {

Error tagsAction(Command& cmd, const Args&) { return ErrNotAvailable(cmd); }

}  // namespace kavrel::cmd
