#pragma once
// The options shared by every command that talks to the upstream server.

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "cmd/command.hpp"
#include "mirror/config.hpp"

namespace kavrel::cmd {

// Registers --url, -p/--path, --wait-lock, --platform, --deployment-data,
// --cacert, --cert, -k/--insecure, --httpdebug, --retries, --timeout and
// --limit-rate on cmd (and so on its subcommands).
void registerRemoteAccessOptions(Command& cmd);

// The run configuration from the remote access options of cmd: --url,
// --path (expanded; an unset variable in a given value is an error), --httpdebug, --insecure, --platform and the
// credentials (ParseCertFlags over cmd's own options). Fails when an option cannot be read, the deployment archive
// cannot be read, or no credential source is configured at all; nothing touches the network.
[[nodiscard]] Result<std::shared_ptr<mirror::Config>> processRemoteAccessOptions(Command& cmd, const Args& args);

// A --limit-rate value: a count of bytes per second, optionally followed by
// K, M or G (times 1024, 1024², 1024³); 0 stands for no limit. Anything else
// fails naming the value.
[[nodiscard]] Result<std::int64_t> ParseRate(std::string_view text);

// Sets Retries, TimeoutSeconds and LimitRate from --retries, --timeout and
// --limit-rate; a negative count or a bad rate fails naming the option.
Error ParseTransferFlags(mirror::Config& cfg, const Command& cmd);

// Sets CaCertPath and ClientCertPath from --cacert and --cert, and the
// certificate blocks from the --deployment-data archive, reading flags.
Error ParseCertFlags(mirror::Config& cfg, const OptionSet& flags);

// The expanded path of the option flag; empty when it still has its default
// and names nothing that exists (an absent default file is "not configured").
[[nodiscard]] Result<std::string> DefaultIfExists(const OptionSet& flags, std::string_view flag);

// "please specify either --cacert and --cert or --deployment-data to provide
// authentication information" when no credential at all is configured.
Error EnsureCertificateConfig(const mirror::Config& cfg);

}  // namespace kavrel::cmd
