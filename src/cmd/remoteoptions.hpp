#pragma once
// The options shared by every command that talks to the upstream server.

#include "cmd/command.hpp"

namespace kavrel::cmd {

// Registers --url, -p/--path, --platform, --deployment-data, --cacert,
// --cert, -k/--insecure and --httpdebug on cmd (and so on its subcommands).
void registerRemoteAccessOptions(Command& cmd);

}  // namespace kavrel::cmd
