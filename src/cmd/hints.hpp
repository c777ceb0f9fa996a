#pragma once
// One line on what to do next, for failures whose cause the user can fix:
// credentials missing or unreadable, a server certificate that is not
// trusted, a client certificate the server refuses, a mirror folder that
// cannot be written. Printed on standard error after the error itself.

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "cmd/command.hpp"

namespace kavrel::cmd {

// "please specify either --cacert and --cert or --deployment-data to provide
// authentication information": no credential source configured at all.
class MissingCredentialsError : public MessageError {
 public:
  MissingCredentialsError();
};

// What the hints know of the run: the expanded mirror folder and credential
// files, each credential file with the option that names it.
struct HintContext {
  std::string mirrorPath;
  std::vector<std::pair<std::string, std::string>> credentialFiles;  // {path, "--cert"}
  std::string configDir;                                             // where default credentials live
  bool writesMirror = false;                                         // the command writes into the mirror folder
};

// The context from the options of cmd and its ancestors; options the
// command does not have are left empty.
HintContext HintContextOf(const Command& cmd);

// The hint for err, without the "Hint: " prefix, or nothing when the cause is
// not one the user can act on.
std::optional<std::string> HintFor(const Error& err, const HintContext& ctx);

}  // namespace kavrel::cmd
